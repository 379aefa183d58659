#include "pc/devices/svga.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/base/fault.h"
#include "pc/devices/memory.h"
#include "pc/devices/port_numbers.h"
#include "pc/devices/ports.h"
#include "pc/devices/scanout.h"
#include "pc/devices/shared_page.h"
#include "pc/devices/vga_palette.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten/threading.h>

#include <algorithm>
#include <cstdlib>
#endif

namespace pc::svga {
namespace {

using card_profiles::Profile;

constexpr Mode kModes[] = {
    {kTextMode, true, 80, 25, 70},  {kVgaGraphicsMode, false, 320, 200, 70},
    {0x100, false, 640, 400, 70},   {0x101, false, 640, 480, 60},
    {0x103, false, 800, 600, 60},   {0x105, false, 1024, 768, 60},
    {0x107, false, 1280, 1024, 60},
};

constexpr std::uintptr_t kTextBase = 0xB8000;
constexpr std::uint32_t kTextBytes = 32 * 1024;
constexpr std::uint32_t kVgaGraphicsBytes = 64 * 1024;
constexpr std::uint16_t kBlankCell = 0x0720; // a space, light grey on black
constexpr std::uint32_t kMaxScanLineBytes = 8192;

using port::kCrtcData;
using port::kCrtcIndex;
using port::kDacData;
using port::kDacReadIndex;
using port::kDacWriteIndex;
using port::kInputStatus1;

enum CrtcRegister : std::uint8_t {
    kCursorStart = 0x0A,
    kCursorEnd = 0x0B,
    kStartHigh = 0x0C,
    kStartLow = 0x0D,
    kCursorHigh = 0x0E,
    kCursorLow = 0x0F,
};
constexpr std::uint8_t kCursorHidden = 0b0010'0000;

enum StatusBits : std::uint8_t {
    kDisplayDisabled = 0b0000'0001, // horizontal or vertical blanking
    kVerticalRetrace = 0b0000'1000,
};

struct Card {
    const Profile* profile = nullptr;
    int fd = -1;
    std::uint8_t* vram = nullptr;
    std::size_t vram_bytes = 0;
    const Mode* mode = &kModes[0];
    std::uint32_t pitch = 160;
    std::uint32_t start_pixel = 0, start_line = 0;
    std::uint32_t window_position[2] = {0, 0};
    std::uint8_t crtc_index = 0;
    std::uint8_t crtc[0x20] = {};
    std::uint8_t dac_read = 0, dac_write = 0, dac_component = 0;
    bool dac_reading = false;
};
Card card;

// What the monitor reads, from its own process: the page it maps beside the video memory.
shared_page::Page* published = nullptr;
int pageFd = -1;

#if defined(__EMSCRIPTEN__)
// ---- The windows as copies (the browser) ----

// In the browser every linear address is plain memory: nothing can be mapped twice, so a window
// holds a copy of its bank. A switch writes the window's bytes back to their bank and copies the
// new bank in; the other window is copied in again too, for it may show what was written back.
// What the program draws between switches reaches video memory at each refresh of the card,
// at a switch and before a snapshot, so the page shows it a frame later at most.
struct Area {
    std::uintptr_t base = 0; // linear address, 0 when the window is absent
    bool readable = false, writable = false;
};
Area windows[2];

struct Copy {
    std::uintptr_t base = 0; // 0: shows nothing
    std::size_t offset = 0;  // in video memory
    std::size_t bytes = 0;
};
Copy copies[2]; // the two windows; in text mode and mode 13h the first is the whole screen

clock::EventId refreshEvent = clock::kNoEvent;

void writeBack(const Copy& c) {
    if (c.base) std::memcpy(card.vram + c.offset, reinterpret_cast<void*>(c.base), c.bytes);
}
void copyIn(const Copy& c) {
    if (c.base) std::memcpy(reinterpret_cast<void*>(c.base), card.vram + c.offset, c.bytes);
}

void writeBackAll() {
    for (const Copy& c : copies)
        writeBack(c);
}

void show(unsigned slot, std::uintptr_t base, std::size_t offset, std::size_t bytes) {
    copies[slot] = {base, offset,
                    offset >= card.vram_bytes ? 0 : std::min(bytes, card.vram_bytes - offset)};
    copyIn(copies[slot]);
}

void showWindow(unsigned w) {
    writeBackAll();
    std::size_t offset = static_cast<std::size_t>(card.window_position[w]) * granularity_bytes();
    show(w, windows[w].base, offset, kWindowBytes);
    copyIn(copies[1 - w]);
}

void makeParking() {}

// Before the mode changes: the screen as drawn goes back to video memory, and no copy is shown.
void dropCopies() {
    writeBackAll();
    copies[0] = copies[1] = Copy{};
}

void layOut() {
    if (card.mode->text) {
        show(0, kTextBase, 0, kTextBytes);
    } else if (card.mode->number == kVgaGraphicsMode) {
        show(0, memory::kVideoBase, 0, kVgaGraphicsBytes);
    } else {
        for (unsigned w = 0; w < 2; ++w)
            if (windows[w].base) showWindow(w);
    }
}

// Each refresh of the card: what the program drew since reaches video memory for the page.
void refreshDue() {
    writeBackAll();
    const unsigned hz = card.mode->refresh_hz ? card.mode->refresh_hz : 70;
    clock::schedule(refreshEvent, clock::machine().now_ns() + clock::kNsPerSecond / hz);
}
#else
// ---- Mapping the windows ----

struct Area {
    std::uintptr_t base = 0; // linear address, 0 when the window is absent
    bool readable = false, writable = false;
};
Area windows[2];

void mapOrFail(std::uintptr_t linear, std::size_t bytes, int prot, std::size_t offset) {
    if (bytes == 0) return;
    void* want = reinterpret_cast<void*>(linear);
    void* got =
        prot == PROT_NONE
            ? mmap(want, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                   -1, 0)
            : mmap(want, bytes, prot, MAP_SHARED | MAP_FIXED, card.fd, static_cast<off_t>(offset));
    if (got != want)
        fail(1, "cannot map video memory at 0x%05lX: %s", static_cast<unsigned long>(linear),
             std::strerror(errno));
}

void unmapAll() {
    mapOrFail(memory::kVideoBase, memory::kVideoEnd - memory::kVideoBase, PROT_NONE, 0);
}

int protOf(const Area& a) {
    return (a.readable ? PROT_READ : 0) | (a.writable ? PROT_WRITE : 0);
}

// Maps the window at its position; the part beyond the end of the memory stays unmapped.
void mapWindow(unsigned w) {
    const Area& a = windows[w];
    std::size_t offset = static_cast<std::size_t>(card.window_position[w]) * granularity_bytes();
    std::size_t mapped = offset >= card.vram_bytes ? 0 : card.vram_bytes - offset;
    if (mapped > kWindowBytes) mapped = kWindowBytes;
    mapOrFail(a.base, mapped, protOf(a), offset);
    if (mapped < kWindowBytes) mapOrFail(a.base + mapped, kWindowBytes - mapped, PROT_NONE, 0);
}

// A plain remapping leaves the window with no page tables, so after a switch the first touch
// of each of its 16 pages is a page fault: most of what a banked fill costs. So each window
// keeps, for every whole 64 KB bank, a mapping of that bank parked in a host area of its own;
// a switch moves the window's mapping back to its slot and the new bank's into the window
// (mremap moves the page tables with it), so a bank comes back with every page the program
// touched there already mapped: two moves instead of a fault a page. All are mappings of the one
// memory object: a bank shown in both windows, or read through the card's whole view, is the same
// bytes everywhere. MREMAP_DONTUNMAP leaves the old place mapped (without page tables) rather than
// a hole, so the window is never unmapped midway through a switch and no other mapping of the
// process can land in a slot. A kernel without it, and positions that are not whole banks, get the
// plain remapping.
struct Parking {
    std::uint8_t* area = nullptr; // one slot a bank; null: no parking for this window
    std::size_t banks = 0;
    std::vector<bool> parked; // the slot holds the bank's mapping
    long shown = -1;          // the parked bank now in the window, or -1
};
Parking parking[2];
bool parkingWorks = true; // until the kernel refuses MREMAP_DONTUNMAP

// Slots lie in reverse order of their banks, so that neighbouring slots never merge into one
// mapping that every move would have to split again.
std::uint8_t* slotOf(const Parking& p, std::size_t bank) {
    return p.area + (p.banks - 1 - bank) * kWindowBytes;
}

bool move(void* from, void* to) {
    return mremap(from, kWindowBytes, kWindowBytes,
                  MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to) == to;
}

void moveOrFail(void* from, void* to) {
    if (!move(from, to)) fail(1, "cannot move a mapping of video memory: %s", std::strerror(errno));
}

// Gives the window's bank back to its slot, page tables and all; the window keeps a mapping
// without them until the next one is moved there.
void parkShown(unsigned w) {
    Parking& p = parking[w];
    if (p.shown < 0) return;
    auto bank = static_cast<std::size_t>(p.shown);
    p.shown = -1;
    moveOrFail(reinterpret_cast<void*>(windows[w].base), slotOf(p, bank));
    p.parked[bank] = true;
}

// Shows a whole bank through its parked mapping; false: the window must be mapped plainly.
bool showParked(unsigned w, std::size_t offset) {
    Parking& p = parking[w];
    if (!p.area || !parkingWorks || offset % kWindowBytes != 0 ||
        offset + kWindowBytes > card.vram_bytes)
        return false;
    std::size_t bank = offset / kWindowBytes;
    if (p.shown == static_cast<long>(bank)) return true;
    std::uint8_t* slot = slotOf(p, bank);
    if (!p.parked[bank]) {
        void* got = mmap(slot, kWindowBytes, protOf(windows[w]), MAP_SHARED | MAP_FIXED, card.fd,
                         static_cast<off_t>(offset));
        if (got != slot) fail(1, "cannot map video memory: %s", std::strerror(errno));
        p.parked[bank] = true;
    }
    void* window = reinterpret_cast<void*>(windows[w].base);
    if (p.shown < 0) {
        if (!move(slot, window)) {
            if (errno != EINVAL)
                fail(1, "cannot move a mapping of video memory: %s", std::strerror(errno));
            parkingWorks = false; // nothing moved: the kernel has no MREMAP_DONTUNMAP
            return false;
        }
    } else {
        parkShown(w);
        moveOrFail(slot, window);
    }
    p.parked[bank] = false;
    p.shown = static_cast<long>(bank);
    return true;
}

void showWindow(unsigned w) {
    std::size_t offset = static_cast<std::size_t>(card.window_position[w]) * granularity_bytes();
    if (showParked(w, offset)) return;
    parkShown(w);
    mapWindow(w);
}

void makeParking() {
    for (unsigned w = 0; w < 2; ++w) {
        Parking& p = parking[w];
        if (p.area) munmap(p.area, p.banks * kWindowBytes);
        p = Parking{};
        p.banks = card.vram_bytes / kWindowBytes;
        if (!windows[w].base || p.banks == 0) continue;
        void* area = mmap(nullptr, p.banks * kWindowBytes, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) continue; // switches still work, only dearer
        p.area = static_cast<std::uint8_t*>(area);
        p.parked.assign(p.banks, false);
    }
}

// Before the mode changes: nothing to do, the windows are the memory itself.
void dropCopies() {}

void layOut() {
    for (unsigned w = 0; w < 2; ++w)
        parkShown(w);
    unmapAll();
    if (card.mode->text) {
        mapOrFail(kTextBase, kTextBytes, PROT_READ | PROT_WRITE, 0);
    } else if (card.mode->number == kVgaGraphicsMode) {
        mapOrFail(memory::kVideoBase, kVgaGraphicsBytes, PROT_READ | PROT_WRITE, 0);
    } else {
        for (unsigned w = 0; w < 2; ++w)
            if (windows[w].base) showWindow(w);
    }
}

#endif

#if !defined(__EMSCRIPTEN__)
// ---- A stray access ends the program with one line ----

// Says what the access met: a window that refuses it, memory past the end, or nothing at all.
bool describe(fault::Line& line, std::uintptr_t address, bool writing) {
    if (address < memory::kVideoBase || address >= memory::kVideoEnd) return false;
    if (in_banked_mode()) {
        for (unsigned w = 0; w < 2; ++w) {
            const Area& a = windows[w];
            if (!a.base || address < a.base || address >= a.base + kWindowBytes) continue;
            line.add(w == 0 ? " in window A" : " in window B");
            line.add(writing && !a.writable    ? ", which is read-only"
                     : !writing && !a.readable ? ", which is write-only"
                                               : ", beyond the end of video memory");
            return true;
        }
    }
    line.add(", where the video card maps no memory in mode ");
    line.hex(card.mode->number, 1);
    line.add("h");
    return true;
}
#endif

// ---- What the monitor sees ----

void publish() {
    shared_page::Page& p = *published;
    shared_page::begin_change(p);
    const Mode& m = *card.mode;
    p.text.store(m.text, std::memory_order_relaxed);
    p.width.store(m.width, std::memory_order_relaxed);
    p.height.store(m.height, std::memory_order_relaxed);
    p.refresh_hz.store(m.refresh_hz, std::memory_order_relaxed);
    if (m.text) {
        unsigned start = card.crtc[kStartHigh] << 8 | card.crtc[kStartLow];
        unsigned location = card.crtc[kCursorHigh] << 8 | card.crtc[kCursorLow];
        unsigned relative = (location - start) & 0xFFFF;
        p.pitch.store(m.width * 2u, std::memory_order_relaxed);
        p.first.store((start * 2u) % kTextBytes, std::memory_order_relaxed);
        p.wrap_bytes.store(kTextBytes, std::memory_order_relaxed); // the text screen wraps there
        p.cursor_column.store(relative % m.width, std::memory_order_relaxed);
        p.cursor_row.store(relative / m.width, std::memory_order_relaxed);
        p.cursor_visible.store(!(card.crtc[kCursorStart] & kCursorHidden) &&
                                   relative < static_cast<unsigned>(m.width) * m.height,
                               std::memory_order_relaxed);
    } else {
        p.pitch.store(card.pitch, std::memory_order_relaxed);
        p.first.store(std::uint64_t{card.start_line} * card.pitch + card.start_pixel,
                      std::memory_order_relaxed);
        p.wrap_bytes.store(card.vram_bytes, std::memory_order_relaxed);
        p.cursor_visible.store(false, std::memory_order_relaxed);
    }
    p.mode_serial.fetch_add(1, std::memory_order_relaxed);
    shared_page::end_change(p);
}

void loadDefaultPalette() {
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned c = 0; c < 3; ++c)
            published->dac[i][c].store(vga_palette::kDefault[i][c], std::memory_order_relaxed);
    published->palette_serial.fetch_add(1, std::memory_order_release);
}

// ---- Ports ----

// Vertical timing of the two VGA clocks: lines per frame, shown lines, and the line where the
// sync pulse starts. A VGA's pulse lasts two lines (64 us); here it lasts a millisecond, so that
// a program polling from a host thread that the host may hold up for a while still meets it.
struct Timing {
    unsigned lines, shown, sync_line;
};
constexpr Timing k70Hz{449, 400, 410};
constexpr Timing k60Hz{525, 480, 488};
constexpr unsigned kSyncLines = 32;
constexpr unsigned kHorizontalBlankPercent = 20;

unsigned readStatus() {
    const Mode& m = *card.mode;
    const Timing& t = m.refresh_hz == 70 ? k70Hz : k60Hz;
    std::int64_t frame_ns = 1'000'000'000 / m.refresh_hz;
    std::int64_t line_ns = frame_ns / t.lines;
    std::int64_t phase = clock::machine().now_ns() % frame_ns;
    std::int64_t line = phase / line_ns;
    unsigned value = 0;
    if (line >= t.sync_line && line < t.sync_line + kSyncLines) value |= kVerticalRetrace;
    if (line >= t.shown || (phase % line_ns) * 100 >= line_ns * (100 - kHorizontalBlankPercent))
        value |= kDisplayDisabled;
    return value;
}

unsigned readDacState() {
    return card.dac_reading ? 0x03 : 0x00;
}
void writeDacReadIndex(unsigned v) {
    card.dac_read = static_cast<std::uint8_t>(v);
    card.dac_component = 0;
    card.dac_reading = true;
}
unsigned readDacWriteIndex() {
    return card.dac_write;
}
void writeDacWriteIndex(unsigned v) {
    card.dac_write = static_cast<std::uint8_t>(v);
    card.dac_component = 0;
    card.dac_reading = false;
}
// Three data accesses make one entry; the index moves on after the blue one.
unsigned readDacData() {
    unsigned v = published->dac[card.dac_read][card.dac_component].load(std::memory_order_relaxed);
    if (++card.dac_component == 3) {
        card.dac_component = 0;
        ++card.dac_read;
    }
    return v;
}
void writeDacData(unsigned v) {
    published->dac[card.dac_write][card.dac_component].store(static_cast<std::uint8_t>(v & 0x3F),
                                                             std::memory_order_relaxed);
    published->palette_serial.fetch_add(1, std::memory_order_release);
    if (++card.dac_component == 3) {
        card.dac_component = 0;
        ++card.dac_write;
    }
}

unsigned readCrtcIndex() {
    return card.crtc_index;
}
void writeCrtcIndex(unsigned v) {
    card.crtc_index = static_cast<std::uint8_t>(v & 0x1F);
}
unsigned readCrtcData() {
    return card.crtc[card.crtc_index];
}
void writeCrtcData(unsigned v) {
    card.crtc[card.crtc_index] = static_cast<std::uint8_t>(v);
    publish();
}

void clearMemory() {
    if (card.mode->text) {
        for (std::uint32_t i = 0; i < kTextBytes; i += 2)
            std::memcpy(card.vram + i, &kBlankCell, 2);
    } else {
        std::memset(card.vram, 0, card.vram_bytes);
    }
}

} // namespace

void init(const Profile& p) {
    // A second power-up (a test changing cards) starts from a card with nothing mapped.
    static bool handlerInstalled = false;
    if (!published && !(published = shared_page::create(&pageFd)))
        fail(1, "cannot create the card's shared page: %s", std::strerror(errno));
    windows[0] = windows[1] = Area{};
    card.profile = &p;
#if defined(__EMSCRIPTEN__)
    dropCopies();
    std::free(card.vram);
    card.vram_bytes = static_cast<std::size_t>(p.memory_kb) * 1024;
    card.vram = static_cast<std::uint8_t*>(std::calloc(card.vram_bytes, 1));
    if (!card.vram) fail(1, "no memory for %zu KB of video memory", card.vram_bytes / 1024);
    if (refreshEvent == clock::kNoEvent) {
        refreshEvent = clock::add_event("card refresh", refreshDue, refreshDue);
        clock::schedule(refreshEvent, clock::machine().now_ns());
    }
#else
    if (card.fd >= 0) {
        munmap(card.vram, card.vram_bytes);
        close(card.fd);
    }
    card.vram_bytes = static_cast<std::size_t>(p.memory_kb) * 1024;
    card.fd = memfd_create("kivpc-video-memory", MFD_CLOEXEC);
    if (card.fd < 0 || ftruncate(card.fd, static_cast<off_t>(card.vram_bytes)) != 0)
        fail(1, "cannot create the video memory: %s", std::strerror(errno));
    void* whole = mmap(nullptr, card.vram_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, card.fd, 0);
    if (whole == MAP_FAILED) fail(1, "cannot map the video memory: %s", std::strerror(errno));
    card.vram = static_cast<std::uint8_t*>(whole);
#endif

    const card_profiles::Window* reported[2] = {&p.a, &p.b};
    for (unsigned w = 0; w < 2; ++w) {
        const card_profiles::Window& s = *reported[w];
        if (!(s.attributes & card_profiles::kExists) && s.segment == 0) continue;
        std::uintptr_t base = static_cast<std::uintptr_t>(s.segment) << 4;
        if (base < memory::kVideoBase || base + kWindowBytes > memory::kVideoEnd)
            fail(1, "card profile %s: window %c at %04Xh lies outside A000h-BFFFh", p.name, 'A' + w,
                 s.segment);
        bool flagged = s.attributes & card_profiles::kExists;
        windows[w] = {base, !flagged || (s.attributes & card_profiles::kReadable),
                      !flagged || (s.attributes & card_profiles::kWritable)};
    }
    if (windows[0].base && windows[0].base == windows[1].base)
        fail(1, "card profile %s: windows A and B share one segment", p.name);
    makeParking();

    if (!handlerInstalled) {
#if !defined(__EMSCRIPTEN__)
        fault::install();
        fault::add_describer(describe);
#endif
    }
    handlerInstalled = true;
    // Another profile (a test's) is the same card on the same ports.
    if (!ports::owner(kDacReadIndex)) {
        ports::claim(kDacReadIndex, "SVGA card", readDacState, writeDacReadIndex);
        ports::claim(kDacWriteIndex, "SVGA card", readDacWriteIndex, writeDacWriteIndex);
        ports::claim(kDacData, "SVGA card", readDacData, writeDacData);
        ports::claim(kCrtcIndex, "SVGA card", readCrtcIndex, writeCrtcIndex);
        ports::claim(kCrtcData, "SVGA card", readCrtcData, writeCrtcData);
        ports::claim(kInputStatus1, "SVGA card", readStatus, nullptr);
    }
    set_mode(kTextMode, false);
    published->powered.store(true, std::memory_order_release);
}

void reset() {
    set_mode(kTextMode, false);
}

void shutdown() {
    for (unsigned port :
         {kDacReadIndex, kDacWriteIndex, kDacData, kCrtcIndex, kCrtcData, kInputStatus1})
        ports::release(port);
}

const Profile& profile() {
    return *card.profile;
}

const Mode* find_mode(std::uint16_t number) {
    for (const Mode& m : kModes) {
        if (m.number != number) continue;
        if (m.text || m.number == kVgaGraphicsMode) return &m;
        for (std::uint16_t offered : card.profile->modes)
            if (offered == number) return &m;
    }
    return nullptr;
}

bool set_mode(std::uint16_t number, bool keep_memory) {
    const Mode* m = find_mode(number);
    if (!m) return false;
    dropCopies();
    card.mode = m;
    card.pitch = m->text ? m->width * 2u : m->width;
    card.start_pixel = card.start_line = 0;
    card.window_position[0] = card.window_position[1] = 0;
    std::memset(card.crtc, 0, sizeof card.crtc);
    card.crtc[kCursorStart] = m->text ? 0x0D : kCursorHidden;
    card.crtc[kCursorEnd] = 0x0E;
    if (!keep_memory) clearMemory();
    layOut();
    loadDefaultPalette();
    publish();
    return true;
}

const Mode& mode() {
    return *card.mode;
}

bool in_banked_mode() {
    return !card.mode->text && card.mode->number != kVgaGraphicsMode;
}

bool window_present(unsigned window) {
    return window < 2 && windows[window].base != 0;
}
bool window_readable(unsigned window) {
    return window_present(window) && windows[window].readable;
}
bool window_writable(unsigned window) {
    return window_present(window) && windows[window].writable;
}

std::uint32_t granularity_bytes() {
    std::uint32_t kb = card.profile->granularity_kb;
    return (kb ? kb : 64) * 1024u;
}

bool set_window_position(unsigned window, std::uint32_t position) {
    if (!window_present(window)) return false;
    if (static_cast<std::uint64_t>(position) * granularity_bytes() >= card.vram_bytes) return false;
    card.window_position[window] = position;
    if (in_banked_mode()) showWindow(window);
    return true;
}

std::uint32_t window_position(unsigned window) {
    return window < 2 ? card.window_position[window] : 0;
}

std::uint32_t scan_line_bytes() {
    return card.pitch;
}

std::uint32_t max_scan_line_bytes() {
    std::size_t most = card.vram_bytes / card.mode->height;
    return most > kMaxScanLineBytes ? kMaxScanLineBytes : static_cast<std::uint32_t>(most);
}

bool set_scan_line_bytes(std::uint32_t bytes) {
    if (bytes < card.mode->width || bytes > max_scan_line_bytes()) return false;
    card.pitch = bytes;
    publish();
    return true;
}

bool set_display_start(std::uint32_t pixel, std::uint32_t line) {
    if (static_cast<std::uint64_t>(line) * card.pitch + pixel >= card.vram_bytes) return false;
    card.start_pixel = pixel;
    card.start_line = line;
    publish();
    return true;
}

void display_start(std::uint32_t* pixel, std::uint32_t* line) {
    *pixel = card.start_pixel;
    *line = card.start_line;
}

void set_cursor(unsigned column, unsigned row) {
    unsigned location = row * card.mode->width + column;
    card.crtc[kCursorHigh] = static_cast<std::uint8_t>(location >> 8);
    card.crtc[kCursorLow] = static_cast<std::uint8_t>(location);
    publish();
}

void cursor(unsigned* column, unsigned* row) {
    unsigned location = card.crtc[kCursorHigh] << 8 | card.crtc[kCursorLow];
    *column = location % card.mode->width;
    *row = location / card.mode->width;
}

void set_cursor_shape(std::uint8_t start, std::uint8_t end) {
    card.crtc[kCursorStart] = start;
    card.crtc[kCursorEnd] = end;
    publish();
}

void cursor_shape(std::uint8_t* start, std::uint8_t* end) {
    *start = card.crtc[kCursorStart];
    *end = card.crtc[kCursorEnd];
}

void set_dac(unsigned index, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    std::uint8_t rgb[3] = {red, green, blue};
    for (unsigned c = 0; c < 3; ++c)
        published->dac[index & 0xFF][c].store(rgb[c] & 0x3F, std::memory_order_relaxed);
    published->palette_serial.fetch_add(1, std::memory_order_release);
}

void get_dac(unsigned index, std::uint8_t rgb[3]) {
    for (unsigned c = 0; c < 3; ++c)
        rgb[c] = published->dac[index & 0xFF][c].load(std::memory_order_relaxed);
}

std::uint8_t* memory() {
    return card.vram;
}
std::size_t memory_bytes() {
    return card.vram_bytes;
}

} // namespace pc::svga

namespace pc::svga {

bool picture(scanout::Picture& out) {
#if defined(__EMSCRIPTEN__)
    // On the program's thread (a snapshot) the windows' bytes go back first; the page's thread
    // sees them at the next refresh.
    if (!emscripten_is_main_browser_thread()) writeBackAll();
#endif
    return published && shared_page::read(*published, card.vram, card.vram_bytes, out);
}

int memory_fd() {
    return card.fd;
}

int page_fd() {
    return pageFd;
}

shared_page::Page* page() {
    return published;
}

} // namespace pc::svga
