// The DOS extender's DPMI host on interrupt 31h, the DOS memory arena in conventional memory
// that its blocks come from, its descriptor table, and the interrupt calls int386/int386x.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/dos.h"

namespace pc::dpmi {

// The real-mode call structure that function 0300h reads and writes back: 50 bytes, no gaps.
struct __attribute__((packed)) RealModeCall {
    std::uint32_t edi = 0, esi = 0, ebp = 0, reserved = 0, ebx = 0, edx = 0, ecx = 0, eax = 0;
    std::uint16_t flags = 0, es = 0, ds = 0, fs = 0, gs = 0, ip = 0, cs = 0, sp = 0, ss = 0;
};
static_assert(sizeof(RealModeCall) == 50, "the host's layout");

// FLAGS bits the real-mode services look at or set.
constexpr std::uint16_t kCarry = 0x0001;
constexpr std::uint16_t kAlwaysOne = 0x0002; // bit 1 of FLAGS reads 1 on every x86

// The program's selectors: both flat, base 0 and limit 4 GB.
constexpr std::uint16_t kCodeSelector = 0x000F;
constexpr std::uint16_t kDataSelector = 0x0017;

// DPMI error codes (AX with the carry set).
constexpr std::uint16_t kErrorArenaDamaged = 0x0007;
constexpr std::uint16_t kErrorNoMemory = 0x0008;
constexpr std::uint16_t kErrorBadBlock = 0x0009;
constexpr std::uint16_t kErrorUnsupported = 0x8001;
constexpr std::uint16_t kErrorNoLinearMemory = 0x8012;
constexpr std::uint16_t kErrorNoHandle = 0x8016;
constexpr std::uint16_t kErrorBadValue = 0x8021;
constexpr std::uint16_t kErrorBadSelector = 0x8022;
constexpr std::uint16_t kErrorBadHandle = 0x8023;

// A real-mode interrupt service: it reads and writes the registers of the call. Real-mode
// addresses (segment × 16 + offset) are host addresses, as conventional memory lies at its own.
using RealModeService = void (*)(RealModeCall& call);

// Lays out the DOS arena over conventional memory (which must be mapped) and the descriptors.
void init();

// A device provides the real-mode handler of `vector`; vectors without one act as a bare IRET.
void set_real_mode_service(unsigned vector, RealModeService service);

// A service that answers int386/int386x on `vector` itself, with the registers as the
// program passed them (a driver that runs in protected mode, such as the mouse driver).
using ProtectedModeService = void (*)(REGS& registers, SREGS& segments);
void set_protected_mode_service(unsigned vector, ProtectedModeService service);

// True while a video BIOS call made from protected mode (int386 on 10h) is being served.
bool protected_mode_call();

// Base of a selector's segment; false when the selector is not in use.
bool selector_base(std::uint16_t selector, std::uint32_t* base, std::uint32_t* limit);

// Paragraphs in the largest free block of the arena.
std::uint32_t largest_free_paragraphs();

// A software interrupt from protected mode, as int386x makes it: 31h reaches the DPMI host, 10h
// the video BIOS; any other comes back unchanged with the carry set.
int interrupt(int vector, const REGS* in, REGS* out, SREGS* sregs);

// The arena's first and one-past-last segments.
constexpr std::uint16_t kArenaFirstSegment = 0x1000;
constexpr std::uint16_t kArenaEndSegment = 0xA000;

} // namespace pc::dpmi
