#include "pc/firmware/vesa_bios.h"

#include <sys/mman.h>

#include <cstring>

#include "pc/base/ending.h"
#include "pc/base/fault.h"
#include "pc/devices/card_profiles.h"
#include "pc/devices/memory.h"
#include "pc/devices/svga.h"
#include "pc/firmware/rom_font.h"
#include "pc/firmware/vbe_blocks.h"

namespace pc::vesa_bios {
namespace {

using card_profiles::ModeList;
using dpmi::RealModeCall;

constexpr unsigned kVideoVector = 0x10;

// VBE status in AX: AL 4Fh says the function exists, AH says how it went.
constexpr std::uint16_t kOk = 0x004F;
constexpr std::uint16_t kFailed = 0x014F;
constexpr std::uint16_t kNotInThisHardware = 0x024F;
constexpr std::uint16_t kInvalidInThisMode = 0x034F;

// The ROM at C000:0000 holds what the BIOS's far pointers point at.
constexpr std::uint16_t kRomSegment = 0xC000;
constexpr std::uint32_t kRomBytes = 32 * 1024;
constexpr std::uint16_t kOemStringAt = 0x0040;
constexpr std::uint16_t kVendorAt = 0x0080;
constexpr std::uint16_t kProductAt = 0x00A0;
constexpr std::uint16_t kRevisionAt = 0x00E0;
constexpr std::uint16_t kModeListAt = 0x0400;
constexpr std::size_t kUnterminatedEntries = 128;
constexpr std::uint16_t kWindowFunctionAt = 0x0700;
constexpr std::uint16_t kListInBlockAt = offsetof(vbe::ControllerInfo, reserved);

unsigned char* linear(std::uint16_t segment, std::uint32_t offset) {
    return reinterpret_cast<unsigned char*>((static_cast<std::uintptr_t>(segment) << 4) + offset);
}

void put16(unsigned char* at, std::uint16_t v) {
    std::memcpy(at, &v, 2);
}

const card_profiles::Profile& profile() {
    return svga::profile();
}

// ---- The record ----

// Zero at load time (in .bss): a record built by a constructor would touch all of its 200 KB at
// start-up, a page fault for every 4 KB before the program runs.
constinit Call record[kRecordedCalls] = {};
std::size_t made = 0;

// ---- Helpers for the register halves ----

std::uint8_t al(const RealModeCall& c) {
    return static_cast<std::uint8_t>(c.eax);
}
std::uint8_t ah(const RealModeCall& c) {
    return static_cast<std::uint8_t>(c.eax >> 8);
}
std::uint8_t bl(const RealModeCall& c) {
    return static_cast<std::uint8_t>(c.ebx);
}
std::uint8_t bh(const RealModeCall& c) {
    return static_cast<std::uint8_t>(c.ebx >> 8);
}
std::uint16_t low16(std::uint32_t r) {
    return static_cast<std::uint16_t>(r);
}
// The register with its low 16 bits replaced.
std::uint32_t with16(std::uint32_t r, std::uint32_t v) {
    return (r & 0xFFFF0000u) | (v & 0xFFFF);
}

// A block the BIOS fills must lie in conventional memory; elsewhere it refuses to write.
unsigned char* blockAt(const RealModeCall& c, std::uint32_t bytes) {
    std::uintptr_t at = (static_cast<std::uintptr_t>(c.es) << 4) + (c.edi & 0xFFFF);
    if (at < memory::kConventionalBase || at + bytes > memory::kVideoBase) return nullptr;
    return reinterpret_cast<unsigned char*>(at);
}

std::uint32_t modeBytes(const svga::Mode& m) {
    return static_cast<std::uint32_t>(m.width) * m.height;
}

// The VESA modes of the profile, with the memory to show them.
const svga::Mode* vesaMode(std::uint16_t number) {
    if (number < 0x100) return nullptr;
    const svga::Mode* m = svga::find_mode(number);
    return m && modeBytes(*m) <= svga::memory_bytes() ? m : nullptr;
}

// ---- 4F00h: controller information ----

std::uint16_t controllerInfo(RealModeCall& c) {
    const card_profiles::Profile& p = profile();
    unsigned char* block = blockAt(c, sizeof(vbe::ControllerInfo));
    if (!block) return kFailed;
    // A VBE 2.0 BIOS gives the 512-byte block only to a caller that asks with "VBE2";
    // older BIOSes know only the 256-byte one.
    bool extended = p.vbe_version >= 0x0200 && std::memcmp(block, "VBE2", 4) == 0;
    vbe::ControllerInfo info{};
    std::memcpy(info.signature, "VESA", 4);
    info.version = p.vbe_version;
    info.oem_string = vbe::far_pointer(kRomSegment, kOemStringAt);
    info.capabilities = 0; // a fixed 6-bit DAC, VGA compatible
    info.mode_list = vbe::far_pointer(kRomSegment, kModeListAt);
    if (p.mode_list == ModeList::in_transfer_block) {
        info.mode_list =
            vbe::far_pointer(c.es, static_cast<std::uint16_t>((c.edi & 0xFFFF) + kListInBlockAt));
        unsigned char* at = info.reserved;
        for (std::uint16_t m : p.modes) {
            if (!m) break;
            put16(at, m);
            at += 2;
        }
        put16(at, 0xFFFF);
    }
    info.total_memory = p.total_memory;
    if (p.vbe_version >= 0x0200) {
        info.oem_software_revision = 0x0100;
        info.oem_vendor_name = vbe::far_pointer(kRomSegment, kVendorAt);
        info.oem_product_name = vbe::far_pointer(kRomSegment, kProductAt);
        info.oem_product_revision = vbe::far_pointer(kRomSegment, kRevisionAt);
    }
    std::memcpy(block, &info, extended ? sizeof info : vbe::kShortControllerInfo);
    return kOk;
}

// ---- 4F01h: mode information ----

std::uint16_t modeInfo(RealModeCall& c) {
    const card_profiles::Profile& p = profile();
    const svga::Mode* m = svga::find_mode(low16(c.ecx));
    if (!m || m->number < 0x100) return kFailed; // VESA modes only
    unsigned char* block = blockAt(c, sizeof(vbe::ModeInfo));
    if (!block) return kFailed;
    bool fits = modeBytes(*m) <= svga::memory_bytes();
    vbe::ModeInfo info{};
    info.mode_attributes =
        static_cast<std::uint16_t>((fits ? vbe::kModeSupported : 0) | vbe::kModeExtendedInfo |
                                   vbe::kModeTtyOutput | vbe::kModeColour | vbe::kModeGraphics);
    info.window_a_attributes = p.a.attributes;
    info.window_b_attributes = p.b.attributes;
    info.window_granularity_kb = p.granularity_kb;
    info.window_size_kb = svga::kWindowBytes / 1024;
    info.window_a_segment = p.a.segment;
    info.window_b_segment = p.b.segment;
    info.window_function = vbe::far_pointer(kRomSegment, kWindowFunctionAt);
    info.bytes_per_scan_line = m->width;
    info.x_resolution = m->width;
    info.y_resolution = m->height;
    info.x_char_size = 8;
    info.y_char_size = 16;
    info.planes = 1;
    info.bits_per_pixel = 8;
    info.banks = 1; // of the CGA/Hercules kind
    info.memory_model = vbe::kPackedPixel;
    info.bank_size_kb = 0;
    std::uint32_t pages = static_cast<std::uint32_t>(svga::memory_bytes() / modeBytes(*m));
    info.image_pages = static_cast<std::uint8_t>(pages ? pages - 1 : 0);
    info.reserved_one = 1;
    // Direct colour stays 0 in a packed-pixel mode; with no linear frame buffer, so do
    // PhysBasePtr and the off-screen fields of VBE 2.0.
    std::memcpy(block, &info, sizeof info);
    return kOk;
}

// ---- 4F02h and 4F03h: the mode ----

constexpr std::uint16_t kKeepMemory = 0x8000;
constexpr std::uint16_t kLinearFrameBuffer = 0x4000;

std::uint16_t setMode(RealModeCall& c) {
    std::uint16_t bx = low16(c.ebx);
    std::uint16_t number = bx & 0x3FFF;
    if (bx & kLinearFrameBuffer) return kFailed;
    if (number != svga::kTextMode && number != svga::kVgaGraphicsMode && !vesaMode(number))
        return kFailed;
    svga::set_mode(number, bx & kKeepMemory);
    return kOk;
}

std::uint16_t currentMode(RealModeCall& c) {
    c.ebx = with16(c.ebx, svga::mode().number);
    return kOk;
}

// ---- 4F05h: window control ----

std::uint16_t windowControl(RealModeCall& c) {
    if (!svga::in_banked_mode()) return kInvalidInThisMode;
    unsigned window = bl(c);
    if (!svga::window_present(window)) return kFailed;
    switch (bh(c)) {
    case 0x00:
        return svga::set_window_position(window, low16(c.edx)) ? kOk : kFailed;
    case 0x01:
        c.edx = with16(c.edx, svga::window_position(window));
        return kOk;
    default:
        return kFailed;
    }
}

// ---- 4F06h: logical scan line ----

std::uint16_t scanLine(RealModeCall& c) {
    if (!svga::in_banked_mode()) return kInvalidInThisMode;
    std::uint32_t bytes = 0;
    switch (bl(c)) {
    case 0x00: // set in pixels (one byte each)
    case 0x02: // set in bytes
        if (!profile().scan_line_settable || svga::mode().number == profile().fixed_scan_line_mode)
            return kNotInThisHardware;
        if (!svga::set_scan_line_bytes(low16(c.ecx))) return kFailed;
        bytes = svga::scan_line_bytes();
        break;
    case 0x01:
        bytes = svga::scan_line_bytes();
        break;
    case 0x03:
        bytes = svga::max_scan_line_bytes();
        c.ebx = with16(c.ebx, bytes);
        c.ecx = with16(c.ecx, bytes);
        return kOk;
    default:
        return kFailed;
    }
    c.ebx = with16(c.ebx, bytes);
    c.ecx = with16(c.ecx, bytes);
    c.edx = with16(c.edx, static_cast<std::uint32_t>(svga::memory_bytes() / bytes));
    return kOk;
}

// ---- 4F07h: display start ----

std::uint16_t displayStart(RealModeCall& c) {
    if (!svga::in_banked_mode()) return kInvalidInThisMode;
    // BH is reserved; BIOSes ignore what a caller leaves there.
    switch (bl(c)) {
    case 0x00:
    case 0x80: // during the vertical retrace: the card latches the start there anyway
        return svga::set_display_start(low16(c.ecx), low16(c.edx)) ? kOk : kFailed;
    case 0x01: {
        std::uint32_t pixel = 0, line = 0;
        svga::display_start(&pixel, &line);
        c.ebx &= 0xFFFF00FFu; // BH = 0
        c.ecx = with16(c.ecx, pixel);
        c.edx = with16(c.edx, line);
        return kOk;
    }
    default:
        return kFailed;
    }
}

void vbe(RealModeCall& c) {
    if (profile().vbe_version == 0) return; // a plain VGA BIOS knows no function 4Fh
    std::uint16_t status = 0;
    switch (al(c)) {
    case 0x00:
        status = controllerInfo(c);
        break;
    case 0x01:
        status = modeInfo(c);
        break;
    case 0x02:
        status = setMode(c);
        break;
    case 0x03:
        status = currentMode(c);
        break;
    case 0x05:
        status = windowControl(c);
        break;
    case 0x06:
        status = scanLine(c);
        break;
    case 0x07:
        status = displayStart(c);
        break;
    default:
        return; // not supported: AL stays what it was, not 4Fh
    }
    c.eax = with16(c.eax, status);
}

// ---- The VGA functions ----

void vgaSetMode(RealModeCall& c) {
    std::uint8_t mode = al(c) & 0x7F;
    if (mode == svga::kTextMode || mode == svga::kVgaGraphicsMode)
        svga::set_mode(mode, al(c) & 0x80);
}

void dacFunctions(RealModeCall& c) {
    std::uint16_t first = low16(c.ebx);
    switch (al(c)) {
    case 0x10: // set one register: DH red, CH green, CL blue
        svga::set_dac(first, static_cast<std::uint8_t>(c.edx >> 8),
                      static_cast<std::uint8_t>(c.ecx >> 8), static_cast<std::uint8_t>(c.ecx));
        break;
    case 0x15: { // read one register
        std::uint8_t rgb[3];
        svga::get_dac(first, rgb);
        c.edx = (c.edx & 0xFFFF00FFu) | static_cast<std::uint32_t>(rgb[0]) << 8;
        c.ecx = with16(c.ecx, static_cast<std::uint32_t>(rgb[1]) << 8 | rgb[2]);
        break;
    }
    case 0x12:   // set a block from ES:DX
    case 0x17: { // read a block into ES:DX
        std::uint32_t count = low16(c.ecx);
        std::uintptr_t at = (static_cast<std::uintptr_t>(c.es) << 4) + low16(c.edx);
        if (first + count > 256 || at < memory::kConventionalBase ||
            at + 3 * count > memory::kVideoBase)
            break;
        auto* table = reinterpret_cast<std::uint8_t*>(at);
        for (std::uint32_t i = 0; i < count; ++i, table += 3) {
            if (al(c) == 0x12)
                svga::set_dac(first + i, table[0], table[1], table[2]);
            else
                svga::get_dac(first + i, table);
        }
        break;
    }
    default:
        break;
    }
}

void serve(RealModeCall& c) {
    switch (ah(c)) {
    case 0x00:
        vgaSetMode(c);
        break;
    case 0x01: // cursor shape: CH start line, CL end line
        svga::set_cursor_shape(static_cast<std::uint8_t>(c.ecx >> 8),
                               static_cast<std::uint8_t>(c.ecx));
        break;
    case 0x02: // cursor position: DH row, DL column (page 0 only)
        if (svga::mode().text)
            svga::set_cursor(static_cast<std::uint8_t>(c.edx),
                             static_cast<std::uint8_t>(c.edx >> 8));
        break;
    case 0x03: { // cursor position and shape
        unsigned column = 0, row = 0;
        std::uint8_t start = 0, end = 0;
        svga::cursor(&column, &row);
        svga::cursor_shape(&start, &end);
        c.edx = with16(c.edx, row << 8 | column);
        c.ecx = with16(c.ecx, static_cast<std::uint32_t>(start) << 8 | end);
        break;
    }
    case 0x10:
        dacFunctions(c);
        break;
    case 0x11:
        rom_font::character_generator(c);
        break;
    case 0x4F:
        vbe(c);
        break;
    default:
        break;
    }
}

void interrupt10(RealModeCall& c) {
    Call& entry = record[made % kRecordedCalls];
    entry.in = c;
    entry.from_protected_mode = dpmi::protected_mode_call();
    serve(c);
    entry.out = c;
    ++made;
}

void buildRom() {
    const card_profiles::Profile& p = profile();
    unsigned char* rom = linear(kRomSegment, 0);
    mprotect(rom, kRomBytes, PROT_READ | PROT_WRITE); // the card may be changed, and its ROM
    // Natively zeroed again without touching it, so only the pages written below become the
    // program's; the browser's memory is plain memory, where madvise changes nothing.
#if defined(__EMSCRIPTEN__)
    std::memset(rom, 0, kRomBytes);
#else
    if (madvise(rom, kRomBytes, MADV_DONTNEED) != 0) std::memset(rom, 0, kRomBytes);
#endif
    rom[0] = 0x55; // the option ROM signature and its size in 512-byte blocks
    rom[1] = 0xAA;
    rom[2] = static_cast<unsigned char>(kRomBytes / 512);
    std::strcpy(reinterpret_cast<char*>(rom + kOemStringAt), "KIV PC virtual SVGA");
    std::strcpy(reinterpret_cast<char*>(rom + kVendorAt), "KIV PC");
    std::strncpy(reinterpret_cast<char*>(rom + kProductAt), p.name, kRevisionAt - kProductAt - 1);
    std::strcpy(reinterpret_cast<char*>(rom + kRevisionAt), "1.0");
    unsigned char* list = rom + kModeListAt;
    std::size_t count = 0;
    while (count < card_profiles::kMaxModes && p.modes[count])
        ++count;
    if (p.mode_list == ModeList::unterminated) {
        for (std::size_t i = 0; i < kUnterminatedEntries && count; ++i)
            put16(list + 2 * i, p.modes[i % count]);
    } else {
        if (p.mode_list == ModeList::with_others) {
            // Modes of other kinds first (direct colour, text): numbers the card has no mode
            // for, which 4F01h refuses.
            for (std::size_t i = 0; i < card_profiles::kLongListOthers; ++i, list += 2)
                put16(list, static_cast<std::uint16_t>(0x120 + i));
        }
        for (std::size_t i = 0; i < count; ++i)
            put16(list + 2 * i, p.modes[i]);
        put16(list + 2 * count, 0xFFFF);
    }
    rom[kWindowFunctionAt] = 0xCB; // RETF: the window function is not for protected mode
    if (mprotect(rom, kRomBytes, PROT_READ) != 0)
        fail(1, "cannot make the video BIOS ROM read-only");
}

// The ROM is read-only: only a write to it faults.
bool describeRom(fault::Line& line, std::uintptr_t address, bool) {
    auto rom = reinterpret_cast<std::uintptr_t>(linear(kRomSegment, 0));
    if (address < rom || address >= rom + kRomBytes) return false;
    line.add(" in the video BIOS ROM, which is read-only");
    return true;
}

} // namespace

void init() {
    buildRom();
    fault::add_describer(describeRom);
    dpmi::set_real_mode_service(kVideoVector, interrupt10);
}

std::size_t calls_made() {
    return made;
}

const Call* call(std::size_t index) {
    if (index >= made || made - index > kRecordedCalls) return nullptr;
    return &record[index % kRecordedCalls];
}

void forget_calls() {
    made = 0;
}

} // namespace pc::vesa_bios
