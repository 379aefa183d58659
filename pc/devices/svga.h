// The SVGA card: its video memory (a host shared-memory object), the windows through which the
// program sees it at 0xA0000-0xBFFFF, the CRT controller's cursor and start address, the DAC
// and the retrace bit. The card owns that address range as a VGA does: what no window or text
// screen covers is not mapped, and a stray access there ends the program with one line.
//
// Everything here runs on the program's thread; the monitor reads the picture through
// pc/scanout.h, or from its own process through the shared page, neither of which blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/devices/card_profiles.h"
#include "pc/devices/scanout.h"
#include "pc/devices/shared_page.h"

namespace pc::svga {

struct Mode {
    std::uint16_t number;
    bool text;
    std::uint16_t width, height; // pixels, or text columns and rows
    std::uint16_t refresh_hz;
};

constexpr std::uint16_t kTextMode = 0x03;
constexpr std::uint16_t kVgaGraphicsMode = 0x13;
constexpr std::uint32_t kWindowBytes = 64 * 1024;
constexpr unsigned kWindowA = 0;
constexpr unsigned kWindowB = 1;

// Powers the card up in text mode with the default palette; fails the program on a profile
// whose windows leave the card's address range. Called again, it becomes the card of the new
// profile (vesa_bios::init then rebuilds the BIOS for it).
void init(const card_profiles::Profile& profile);
// Back to text mode, the screen blank, the default palette, as at power-up.
void reset();
// Gives the card's ports back (its memory stays mapped, for a later init to replace).
void shutdown();
const card_profiles::Profile& profile();

// The modes this card's hardware can show (the profile's VESA modes, text mode 3 and mode 13h).
const Mode* find_mode(std::uint16_t number);
// Switches the hardware; the memory is cleared unless `keep_memory`. False: no such mode.
bool set_mode(std::uint16_t number, bool keep_memory);
const Mode& mode();
bool in_banked_mode(); // a VESA graphics mode, seen through the windows

// The windows, 0 = A and 1 = B, positioned in units of the granularity.
bool window_present(unsigned window);
bool window_readable(unsigned window);
bool window_writable(unsigned window);
std::uint32_t granularity_bytes();
bool set_window_position(unsigned window, std::uint32_t position); // false: no window, or
                                                                   // beyond the memory
std::uint32_t window_position(unsigned window);

// The logical scan line of the banked modes.
std::uint32_t scan_line_bytes();
std::uint32_t max_scan_line_bytes();
bool set_scan_line_bytes(std::uint32_t bytes); // false: narrower than the mode, or too long

// Display start, as the first shown pixel of the first shown scan line.
bool set_display_start(std::uint32_t pixel, std::uint32_t line); // false: beyond the memory
void display_start(std::uint32_t* pixel, std::uint32_t* line);

// The text cursor: cell position and the scan lines of its shape (bit 5 of `start` hides it).
void set_cursor(unsigned column, unsigned row);
void cursor(unsigned* column, unsigned* row);
void set_cursor_shape(std::uint8_t start, std::uint8_t end);
void cursor_shape(std::uint8_t* start, std::uint8_t* end);

// The DAC, six bits a component.
void set_dac(unsigned index, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
void get_dac(unsigned index, std::uint8_t rgb[3]);

// The picture on the cable (scanout::current): never blocks, safe in a signal handler.
bool picture(scanout::Picture& out);

// What a monitor program maps: the video memory object, and the shared page (shared_page.h)
// the card describes its picture in.
int memory_fd();
int page_fd();
// The shared page itself, where the machine also publishes the speaker's changes.
shared_page::Page* page();

// The card's own view of all of its memory (the BIOS clears it, the monitor shows it).
std::uint8_t* memory();
std::size_t memory_bytes();

} // namespace pc::svga
