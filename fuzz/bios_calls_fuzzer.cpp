// The VESA BIOS (int 10h) and the DPMI host (int 31h) under any registers a program may load,
// 12 bytes a call. Every block a call points at is one of the fuzzer's own (a pointer elsewhere
// is a stray access, whose one-line end the fault tests check), but its contents, the selectors
// and every other register are the input's. Each answer is a documented one (the carry, a VBE
// status), and after the calls the machine still answers plain requests as at the start.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pc/boot/boot.h"
#include "pc/dos.h"
#include "pc/firmware/dpmi.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "bios_calls: %s\n", what);
        std::abort();
    }
}

// A block of the fuzzer's in conventional memory (for real-mode calls) and one above it.
std::uint16_t dosSegment = 0, dosSelector = 0;
alignas(16) unsigned char flatBlock[1024];

REGS Call(int vector, REGS in, SREGS* s = nullptr) {
    REGS out{};
    if (s)
        int386x(vector, &in, &out, s);
    else
        int386(vector, &in, &out);
    return out;
}

void ExpectPlainAnswers() {
    REGS r{};
    r.w.ax = 0x4F00;
    std::memcpy(flatBlock, "VBE2", 4);
    r.x.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(flatBlock));
    SREGS s;
    segread(&s);
    Check(Call(0x10, r, &s).w.ax == 0x004F, "4F00h no longer answers");
    Check(std::memcmp(flatBlock, "VESA", 4) == 0, "4F00h no longer fills the block");
    r = {};
    r.w.ax = 0x4F02;
    r.w.bx = 0x101;
    Check(Call(0x10, r).w.ax == 0x004F, "the mode can no longer be set");
    r = {};
    r.w.ax = 0x0100;
    r.w.bx = 1;
    REGS got = Call(0x31, r);
    Check(!got.x.cflag, "a DOS block can no longer be had");
    r = {};
    r.w.ax = 0x0101;
    r.w.dx = got.w.dx;
    Check(!Call(0x31, r).x.cflag, "a DOS block can no longer be given back");
    r = {};
    r.w.ax = 0x4F02;
    r.w.bx = 0x0003;
    Call(0x10, r);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pc::boot();
    // The machine ends a program that aborts by that same signal; libFuzzer, which sets its
    // handlers after this, then keeps a failing input only if the signal is left to it.
    std::signal(SIGABRT, SIG_DFL);
    REGS r{};
    r.w.ax = 0x0100;
    r.w.bx = 64; // 1 KB
    REGS got = Call(0x31, r);
    Check(!got.x.cflag, "no DOS block for the fuzzer");
    dosSegment = got.w.ax;
    dosSelector = got.w.dx;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // What the calls of this input took, to be given back so that inputs do not pile up.
    std::vector<std::uint16_t> dosBlocks;
    std::vector<std::uint32_t> linearBlocks;
    auto* dosBlock = reinterpret_cast<unsigned char*>(std::uintptr_t{dosSegment} << 4);
    for (std::size_t at = 0; at + 12 <= size; at += 12) {
        const std::uint8_t* c = data + at;
        REGS r{};
        const int vector = c[0] & 1 ? 0x31 : 0x10;
        r.w.ax = static_cast<std::uint16_t>(c[1] | c[2] << 8);
        r.w.bx = static_cast<std::uint16_t>(c[3] | c[4] << 8);
        r.w.cx = static_cast<std::uint16_t>(c[5] | c[6] << 8);
        r.w.dx = static_cast<std::uint16_t>(c[7] | c[8] << 8);
        r.w.si = c[9];
        // The block: the fuzzer's flat block through the data selector, its DOS block through
        // its selector, or some other selector (most are not in use).
        SREGS s;
        segread(&s);
        const unsigned which = c[0] >> 1 & 3;
        const std::uint32_t offset = c[10] % 128;
        if (which == 0) {
            r.x.edi =
                static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(flatBlock)) + offset;
        } else if (which == 1) {
            s.es = dosSelector;
            r.x.edi = offset;
        } else {
            s.es = static_cast<std::uint16_t>(c[11] | c[10] << 8);
            r.x.edi = offset;
        }
        // The DAC calls read or fill ES:EDX.
        if (vector == 0x10 && (r.w.ax == 0x1012 || r.w.ax == 0x1017)) {
            if (which >= 2) continue; // a block elsewhere ends the program as a fault
            r.x.edx = r.x.edi;
            r.w.cx %= 200;
        }
        if (vector == 0x10 && (r.w.ax == 0x4F00 || r.w.ax == 0x4F01) && which >= 2) continue;
        // The fuzzer's own block stays its own.
        if (vector == 0x31 && r.w.ax == 0x0101 && r.w.dx == dosSelector) continue;
        // A real-mode call's own block points at the DOS block.
        if (vector == 0x31 && r.w.ax == 0x0300) {
            if (which >= 2) {
                // The host refuses a selector that is not in use, or reads the call there.
            } else {
                auto* call = reinterpret_cast<pc::dpmi::RealModeCall*>(
                    which == 0 ? flatBlock + offset : dosBlock + offset);
                call->es = dosSegment;
                call->edi = c[11] % 64;
            }
        }
        const REGS out = Call(vector, r, &s);
        if (vector == 0x31) {
            Check(out.x.cflag == 0 || out.w.ax >= 0x0007, "a DPMI refusal without an error code");
            if (!out.x.cflag && r.w.ax == 0x0100) dosBlocks.push_back(out.w.dx);
            if (!out.x.cflag && r.w.ax == 0x0501)
                linearBlocks.push_back(std::uint32_t{out.w.si} << 16 | out.w.di);
        } else if ((r.w.ax & 0xFF00) == 0x4F00) {
            // The functions the BIOS has (all of 4F00h-4F07h but state saving, 4F04h) answer
            // 4Fh in AL and a status in AH; any other says it is not there by anything else.
            const unsigned function = r.w.ax & 0xFF;
            const bool known = function <= 0x07 && function != 0x04;
            if (known) {
                Check((out.w.ax & 0xFF) == 0x4F, "a VBE function without 4Fh in AL");
                Check(out.w.ax >> 8 <= 0x03, "a VBE status that means nothing");
            }
        }
    }
    for (std::uint16_t selector : dosBlocks) {
        REGS r{};
        r.w.ax = 0x0101;
        r.w.dx = selector;
        Call(0x31, r);
    }
    for (std::uint32_t handle : linearBlocks) {
        REGS r{};
        r.w.ax = 0x0502;
        r.w.si = static_cast<std::uint16_t>(handle >> 16);
        r.w.di = static_cast<std::uint16_t>(handle);
        Call(0x31, r);
    }
    ExpectPlainAnswers();
    return 0;
}
