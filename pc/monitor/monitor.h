// The monitor: shows the card's picture, in a window when there is a display and nowhere
// otherwise, and writes snapshots of it: each time the program starts to wait for a key and
// when it ends (KIVPC_SNAPSHOT), every N frames (KIVPC_SNAPSHOT_EVERY), and on Ctrl+F5 in the
// window.
#pragma once

#include "pc/monitor/psf_font.h"

namespace pc::monitor {

// A way of showing the picture. Backends are tried in order at start; a factory declines with
// null (no display), and the headless one always works.
class Backend {
public:
    virtual const char* name() const = 0;
    // At exit, on the program's thread: the window closes.
    virtual void stop() = 0;

protected:
    // Backends are static and never destroyed: the machine stops them after every destructor.
    ~Backend() = default;
};

Backend* window_backend();   // the monitor program's window (KIVPC_DISPLAY=window)
Backend* headless_backend(); // no picture shown, snapshots only

// At boot: reads the console font, prepares the snapshots and chooses the backend.
void start();
// At exit: the last snapshot, then the backend stops.
void stop();
const char* backend_name();

// The program starts to wait for a key (once a wait, however long it lasts).
void program_starts_waiting();

// Writes the displayed screen as the next numbered snapshot, on the program's thread outside
// signal handlers. False when no snapshots are kept, the card shows nothing, or the file could
// not be written (said on stderr).
bool snapshot();

// From a signal handler (Ctrl+F5 in the window): a snapshot is written as soon as the card's
// state is whole, within a few milliseconds.
void request_snapshot();

// The text screen's font, read at start.
const psf_font::Font& font();

// The signals the monitor aims at the program's thread: the window's messages, and the
// snapshot clock.
int link_signal();
int snapshot_signal();

} // namespace pc::monitor
