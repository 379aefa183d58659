// The keyboard controller: scan codes (set 1) from the host keyboard wait here and are presented
// one at a time on port 60h, each raising IRQ 1 (the acknowledge on port 61h is the PPI's).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::keyboard {

// Claims ports 60h and 64h and IRQ 1's hooks; reset() empties the controller (what is queued,
// the output buffer, the keys held); shutdown() gives the ports and hooks back.
void init();
void reset();
void shutdown();

// The host side of the keyboard: `pump` is run each time the controller looks for its next byte
// (main thread, IRQs masked), so that the host's input is read then; `pending` says whether the
// host still holds transitions that are on their way.
void set_host(void (*pump)(), bool (*pending)());

// From any thread: queue scan-code bytes as the keyboard sends them. False when the
// controller's queue is full and the bytes were dropped.
bool send(const unsigned char* codes, std::size_t count);

// True while a byte waits in the queue or in the output buffer, or the host has more on its way
// (main thread).
bool input_pending();
// When the controller presents the next byte that waits (line time; INT64_MAX while none
// waits or the program has not read the one presented): the host wakes it then.
std::int64_t next_byte_ns();
// True while bytes wait in the queue (any thread).
bool queue_empty();

// The clock of the keyboard's line: each byte's time in the controller, and the times of the
// transitions the host types (keys.h). The host's monotonic clock, unless a test drives another
// (nullptr: the host's again). Set it on the program's thread.
using LineClock = std::int64_t (*)();
void set_line_clock(LineClock now_ns);
std::int64_t line_now_ns();

// The program is blocked waiting for a key with nothing left to read (what a key script's
// `ready` waits for; the host is told through the keyboard's interrupt); the controller clears
// it when it presents the next byte.
void set_program_waiting(bool waiting);
bool program_waiting();

} // namespace pc::keyboard
