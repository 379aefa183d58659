// An X server of the test's own (Xvfb on a free display), and what tests do with it: find a
// window, read the screen's pixels, type with the X test extension.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

namespace kivtest {

class XServer {
public:
    // Starts Xvfb with one 24-bit screen of the given size; ok() tells whether it came up.
    XServer(unsigned width, unsigned height);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return display_ != nullptr; }
    const std::string& name() const { return name_; } // for DISPLAY
    Display* display() const { return display_; }

    // The top-level window with this title (a window manager's frame looked into), waiting for
    // it up to `timeout_ms`; 0 if none.
    Window find_window(const char* title, int timeout_ms);
    // The colour of a pixel of the screen, as 0xRRGGBB.
    std::uint32_t pixel(int x, int y);
    // Where a window's inside lies on the screen.
    bool geometry(Window window, int* x, int* y, unsigned* width, unsigned* height);
    // Saves the whole screen as an RGB PNG (for people to look at).
    bool save_screen(const std::string& path);

    // Presses or releases the key that types `keysym`, through the X test extension.
    void key(unsigned long keysym, bool press);
    void focus(Window window);
    // Moves the pointer to x, y of the screen, and presses or releases a button (1 left, 2
    // middle, 3 right), through the X test extension.
    void pointer(int x, int y);
    void button(unsigned number, bool press);
    // The server's auto-repeat of held keys.
    void set_auto_repeat(bool on);
    // Asks a window to close, as a window manager's close button does.
    void close(Window window);

    // Starts a window manager (openbox) on the display; false when there is none to start or it
    // does not come up.
    bool start_window_manager();
    // The frame a window manager put around a window (_NET_FRAME_EXTENTS); false when none.
    bool frame(Window window, int* left, int* right, int* top, int* bottom);

private:
    int pid_ = -1;
    int manager_ = -1;
    Display* display_ = nullptr;
    std::string name_;
};

} // namespace kivtest
