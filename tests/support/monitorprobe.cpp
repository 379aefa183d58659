// A tiny program on the virtual PC for tests of the monitor.
//   monitorprobe scene         a text screen, then a graphics screen, each followed by a getch,
//                              then a palette change and the end (three snapshots)
//   monitorprobe getch         shows colour bars, prints "up BACKEND", then the code getch gives
//   monitorprobe modes         the text screen, the wide bars (1024 x 768) and the bars
//                              (320 x 200), printing "text", "wide" and "bars" as each shows,
//                              each followed by a getch
//   monitorprobe runs          shows the bars and runs on, never waiting for a key, until a
//                              snapshot taken after them is in the snapshot folder
//                              (KIVPC_SNAPSHOT, or the current folder); prints its number,
//                              then changes a bar's colour and ends (status 4 when none comes
//                              within 20 s)
//   monitorprobe mouse         shows colour bars (320 x 200), resets the mouse driver, prints
//                              "up BACKEND", then a line for each event its handler gets
//                              (events, buttons, x, y, in hex and decimal), until the left
//                              button comes up (at most 30 s)
//   monitorprobe tone          shows colour bars, prints "up BACKEND", then sounds the speaker
//                              at 1000 Hz (channel 2 at 1193) for half a second, and ends
//   monitorprobe keys          shows colour bars, prints "up BACKEND", then a line for each raw
//                              scan code the keyboard controller raises IRQ 1 with: the code and
//                              the number of operator new calls made so far off the main thread;
//                              runs until it is ended (at most 30 s)
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pc/dos.h"
#include "pc/monitor/monitor.h"
#include "support/monitor_scenes.h"

namespace {

// Host threads must never allocate with operator new: count every call made off main's thread.
pthread_t mainThread = pthread_self();
std::atomic<int> foreignNews{0};

void* allocate(std::size_t size) {
    if (!pthread_equal(pthread_self(), mainThread)) ++foreignNews;
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

volatile std::uint8_t codes[256];
volatile unsigned received = 0;

void keyboardInterrupt() {
    std::uint8_t code = static_cast<std::uint8_t>(inp(0x60));
    unsigned portB = inp(0x61);
    outp(0x61, portB | 0x80);
    outp(0x61, portB);
    if (received < sizeof codes) codes[received] = code;
    received = received + 1;
    outp(0x20, 0x20);
}

int keys() {
    _dos_setvect(9, keyboardInterrupt);
    kivtest::show_bars(0);
    std::printf("up %s\n", pc::monitor::backend_name());
    std::fflush(stdout);
    unsigned printed = 0;
    for (int waited = 0; waited < 30000; waited += 10) {
        delay(10);
        for (; printed < received && printed < sizeof codes; ++printed)
            std::printf("%02X %d\n", codes[printed], foreignNews.load());
        std::fflush(stdout);
    }
    return 4;
}

constexpr unsigned kMaxEvents = 256;
REGS events[kMaxEvents];
volatile unsigned eventCount = 0;

void mouseHandler(const REGS* r) {
    if (eventCount < kMaxEvents) events[eventCount] = *r;
    eventCount = eventCount + 1;
}

int mouse() {
    kivtest::show_bars(0);
    REGS r{};
    SREGS s{};
    segread(&s);
    s.es = s.cs;
    int386(0x33, &r, &r);
    r.x.eax = 0x0C;
    r.x.ecx = 0x7F;
    r.x.edx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&mouseHandler));
    int386x(0x33, &r, &r, &s);
    std::printf("up %s\n", pc::monitor::backend_name());
    std::fflush(stdout);
    for (unsigned printed = 0, waited_ms = 0; waited_ms < 30'000;) {
        if (printed == eventCount || printed == kMaxEvents) {
            delay(5);
            waited_ms += 5;
            continue;
        }
        const REGS& e = events[printed++];
        std::printf("%X %X %u,%u\n", e.w.ax, e.w.bx, e.w.cx, e.w.dx);
        std::fflush(stdout);
        if (e.w.ax & 0x04) return 0;
    }
    return 4;
}

int tone() {
    kivtest::show_bars(0);
    std::printf("up %s\n", pc::monitor::backend_name());
    std::fflush(stdout);
    outp(0x43, 0xB6);
    outp(0x42, 1193 & 0xFF);
    outp(0x42, 1193 >> 8);
    outp(0x61, inp(0x61) | 0x03);
    delay(500);
    outp(0x61, inp(0x61) & ~0x03u);
    delay(200); // the window plays a few milliseconds behind
    return 0;
}

int readKey() {
    kivtest::show_bars(0);
    std::printf("up %s\n", pc::monitor::backend_name());
    std::fflush(stdout);
    std::printf("%d\n", getch());
    std::fflush(stdout);
    return 0;
}

int modes() {
    const struct {
        void (*show)();
        const char* name;
    } steps[] = {{kivtest::show_text, "text"},
                 {kivtest::show_wide_bars, "wide"},
                 {[] { kivtest::show_bars(0); }, "bars"}};
    for (const auto& step : steps) {
        step.show();
        std::printf("%s\n", step.name);
        std::fflush(stdout);
        getch();
    }
    return 0;
}

bool snapshotExists(unsigned number) {
    const char* folder = std::getenv("KIVPC_SNAPSHOT");
    char path[4096];
    std::snprintf(path, sizeof path, "%s/snapshot-%04u.png", folder ? folder : ".", number);
    return access(path, F_OK) == 0;
}

int runs() {
    kivtest::show_bars(0);
    // A snapshot is written in a signal handler of this thread: one that began while the bars
    // were drawn is in the folder before the drawing goes on, so every one numbered above
    // those there now began after the bars were whole.
    unsigned last = 0;
    while (snapshotExists(last + 1))
        ++last;
    for (int waited = 0; !snapshotExists(last + 1); waited += 5) {
        if (waited > 20000) return 4;
        delay(5);
    }
    std::printf("%u\n", last + 1);
    kivtest::show_bars(kivtest::kChangedEntry);
    return 0;
}

int scene() {
    kivtest::show_text();
    getch();
    kivtest::show_bars(0);
    getch();
    kivtest::show_bars(kivtest::kChangedEntry);
    return 0;
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "scene") == 0) return scene();
    if (argc == 2 && std::strcmp(argv[1], "keys") == 0) return keys();
    if (argc == 2 && std::strcmp(argv[1], "mouse") == 0) return mouse();
    if (argc == 2 && std::strcmp(argv[1], "tone") == 0) return tone();
    if (argc == 2 && std::strcmp(argv[1], "getch") == 0) return readKey();
    if (argc == 2 && std::strcmp(argv[1], "modes") == 0) return modes();
    if (argc == 2 && std::strcmp(argv[1], "runs") == 0) return runs();
    std::fprintf(stderr, "usage: monitorprobe scene | keys | getch | modes | runs\n");
    return 2;
}
