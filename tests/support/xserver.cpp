#include "support/xserver.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kivtest {
namespace {

constexpr int kStartWait_ms = 10000;

bool waitForExit(int pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        usleep(10'000);
    }
    return false;
}

unsigned shift(unsigned long mask) {
    unsigned s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

} // namespace

XServer::XServer(unsigned width, unsigned height) {
    int ready[2];
    if (pipe(ready) != 0) return;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string fd = std::to_string(ready[1]);
    pid_ = fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(ready[1]);
    // Xvfb writes the number of the display it took once it accepts connections.
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, kStartWait_ms) > 0) {
        char c;
        if (read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(ready[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
}

XServer::~XServer() {
    if (manager_ > 0) {
        kill(manager_, SIGTERM);
        if (!waitForExit(manager_, 5000)) {
            kill(manager_, SIGKILL);
            waitpid(manager_, nullptr, 0);
        }
    }
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!waitForExit(pid_, 5000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

namespace {

// The viewable window titled `title` among `parent`'s children and theirs.
Window findTitled(Display* display, Window parent, const char* title, int depth) {
    Window root, up, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes a{};
        if (XFetchName(display, children[i], &name) && name && std::strcmp(name, title) == 0 &&
            XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable)
            found = children[i];
        if (name) XFree(name);
        if (!found && depth > 0) found = findTitled(display, children[i], title, depth - 1);
    }
    if (children) XFree(children);
    return found;
}

bool hasManager(Display* display) {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                    XA_WINDOW, &type, &format, &items, &after, &value) == Success &&
                 items == 1;
    if (value) XFree(value);
    return found;
}

} // namespace

Window XServer::find_window(const char* title, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (Window found = findTitled(display_, DefaultRootWindow(display_), title, 1))
            return found;
        usleep(20'000);
    }
    return 0;
}

bool XServer::start_window_manager() {
    manager_ = fork();
    if (manager_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("DISPLAY", name_.c_str(), 1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int waited = 0; manager_ > 0 && waited < kStartWait_ms; waited += 20) {
        if (hasManager(display_)) return true;
        if (waitpid(manager_, nullptr, WNOHANG) == manager_) break;
        usleep(20'000);
    }
    return false;
}

bool XServer::frame(Window window, int* left, int* right, int* top, int* bottom) {
    Atom extents = XInternAtom(display_, "_NET_FRAME_EXTENTS", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    bool found = XGetWindowProperty(display_, window, extents, 0, 4, False, XA_CARDINAL, &type,
                                    &format, &items, &after, &value) == Success &&
                 items == 4;
    if (found) {
        const long* v = reinterpret_cast<const long*>(value);
        *left = static_cast<int>(v[0]);
        *right = static_cast<int>(v[1]);
        *top = static_cast<int>(v[2]);
        *bottom = static_cast<int>(v[3]);
    }
    if (value) XFree(value);
    return found;
}

std::uint32_t XServer::pixel(int x, int y) {
    // Off the screen there is no pixel (and asking the server for one ends the program).
    if (x < 0 || y < 0 || x >= DisplayWidth(display_, DefaultScreen(display_)) ||
        y >= DisplayHeight(display_, DefaultScreen(display_)))
        return 0xFFFFFFFF;
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    unsigned long value = XGetPixel(image, 0, 0);
    std::uint32_t r =
        static_cast<std::uint32_t>((value & image->red_mask) >> shift(image->red_mask));
    std::uint32_t g =
        static_cast<std::uint32_t>((value & image->green_mask) >> shift(image->green_mask));
    std::uint32_t b =
        static_cast<std::uint32_t>((value & image->blue_mask) >> shift(image->blue_mask));
    XDestroyImage(image);
    return r << 16 | g << 8 | b;
}

bool XServer::geometry(Window window, int* x, int* y, unsigned* width, unsigned* height) {
    XWindowAttributes a{};
    Window child;
    if (!XGetWindowAttributes(display_, window, &a)) return false;
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, x, y, &child))
        return false;
    *width = static_cast<unsigned>(a.width);
    *height = static_cast<unsigned>(a.height);
    return true;
}

bool XServer::save_screen(const std::string& path) {
    Window root = DefaultRootWindow(display_);
    XWindowAttributes a{};
    XGetWindowAttributes(display_, root, &a);
    XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return false;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long v = XGetPixel(image, x, y);
            std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
            out[0] = static_cast<std::uint8_t>((v & image->red_mask) >> shift(image->red_mask));
            out[1] = static_cast<std::uint8_t>((v & image->green_mask) >> shift(image->green_mask));
            out[2] = static_cast<std::uint8_t>((v & image->blue_mask) >> shift(image->blue_mask));
        }
    XDestroyImage(image);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(a.width);
    png.height = static_cast<png_uint_32>(a.height);
    png.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

void XServer::key(unsigned long keysym, bool press) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), press ? True : False, 0);
    XFlush(display_);
}

void XServer::pointer(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
    XFlush(display_);
}

void XServer::button(unsigned number, bool press) {
    XTestFakeButtonEvent(display_, number, press ? True : False, 0);
    XFlush(display_);
}

void XServer::focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void XServer::set_auto_repeat(bool on) {
    if (on)
        XAutoRepeatOn(display_);
    else
        XAutoRepeatOff(display_);
    XSync(display_, False);
}

void XServer::close(Window window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &e);
    XFlush(display_);
}

} // namespace kivtest
