// The VESA BIOS's two information blocks as the VBE standard lays them out, the one layout that
// the BIOS fills and that tests read: the controller's (function 4F00h) and a mode's (4F01h).
// A far pointer is one 32-bit word, the segment in its high half.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::vbe {

struct __attribute__((packed)) ControllerInfo {
    char signature[4];        // "VESA"; a caller writes "VBE2" to ask for the long block
    std::uint16_t version;    // BCD: 0x0200 for VBE 2.0
    std::uint32_t oem_string; // far pointer to a string
    std::uint32_t capabilities;
    std::uint32_t mode_list;    // far pointer to mode numbers, ended by FFFFh
    std::uint16_t total_memory; // in blocks of 64 KB
    // From VBE 2.0 on:
    std::uint16_t oem_software_revision;
    std::uint32_t oem_vendor_name; // far pointers to strings
    std::uint32_t oem_product_name;
    std::uint32_t oem_product_revision;
    std::uint8_t reserved[222]; // where some BIOSes put the mode list
    std::uint8_t oem_data[256];
};
static_assert(sizeof(ControllerInfo) == 512, "the long block");
static_assert(offsetof(ControllerInfo, total_memory) == 0x12, "as the standard has it");
static_assert(offsetof(ControllerInfo, reserved) == 0x22, "as the standard has it");
constexpr std::size_t kShortControllerInfo = 256; // all a VBE 1.x BIOS fills

enum ModeAttributes : std::uint16_t {
    kModeSupported = 0x0001,
    kModeExtendedInfo = 0x0002,
    kModeTtyOutput = 0x0004,
    kModeColour = 0x0008,
    kModeGraphics = 0x0010,
};
constexpr std::uint8_t kPackedPixel = 4; // memory_model

struct __attribute__((packed)) ModeInfo {
    std::uint16_t mode_attributes;
    std::uint8_t window_a_attributes;
    std::uint8_t window_b_attributes;
    std::uint16_t window_granularity_kb;
    std::uint16_t window_size_kb;
    std::uint16_t window_a_segment;
    std::uint16_t window_b_segment;
    std::uint32_t window_function; // far pointer
    std::uint16_t bytes_per_scan_line;
    // From VBE 1.2 on (optional before):
    std::uint16_t x_resolution;
    std::uint16_t y_resolution;
    std::uint8_t x_char_size;
    std::uint8_t y_char_size;
    std::uint8_t planes;
    std::uint8_t bits_per_pixel;
    std::uint8_t banks;
    std::uint8_t memory_model;
    std::uint8_t bank_size_kb;
    std::uint8_t image_pages;  // the pages that fit, less one
    std::uint8_t reserved_one; // 1 from VBE 1.2 on
    // Direct colour: all 0 in a packed-pixel mode.
    std::uint8_t red_mask_size;
    std::uint8_t red_field_position;
    std::uint8_t green_mask_size;
    std::uint8_t green_field_position;
    std::uint8_t blue_mask_size;
    std::uint8_t blue_field_position;
    std::uint8_t reserved_mask_size;
    std::uint8_t reserved_field_position;
    std::uint8_t direct_colour_mode_info;
    // From VBE 2.0 on:
    std::uint32_t phys_base_ptr; // a linear frame buffer: 0 when there is none
    std::uint32_t off_screen_mem_offset;
    std::uint16_t off_screen_mem_size_kb;
    std::uint8_t reserved[206];
};
static_assert(sizeof(ModeInfo) == 256, "the block");
static_assert(offsetof(ModeInfo, x_resolution) == 0x12, "as the standard has it");
static_assert(offsetof(ModeInfo, phys_base_ptr) == 0x28, "as the standard has it");

constexpr std::uint32_t far_pointer(std::uint16_t segment, std::uint16_t offset) {
    return static_cast<std::uint32_t>(segment) << 16 | offset;
}

} // namespace pc::vbe
