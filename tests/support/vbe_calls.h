// Video BIOS calls as a program makes them: int386 on 10h, or DPMI 0300h with the real-mode
// call structure and a conventional-memory block; and a way for a test to change the card.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "pc/boot/boot.h"
#include "pc/devices/card_profiles.h"
#include "pc/devices/svga.h"
#include "pc/dos.h"
#include "pc/firmware/dpmi.h"
#include "pc/firmware/vesa_bios.h"

namespace vbe {

struct Regs {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    std::uint32_t cflag = 0;
};

// int386 on 10h straight from protected mode, as the engine switches banks.
inline Regs Direct(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0,
                   std::uint16_t dx = 0) {
    REGS r{};
    r.w.ax = ax;
    r.w.bx = bx;
    r.w.cx = cx;
    r.w.dx = dx;
    int386(0x10, &r, &r);
    return {r.w.ax, r.w.bx, r.w.cx, r.w.dx, r.x.cflag};
}

// A conventional-memory block from the DPMI host, given back at the end of the test.
class DosBlock {
public:
    explicit DosBlock(std::uint16_t paragraphs) {
        REGS r{};
        SREGS s{};
        r.w.ax = 0x0100;
        r.w.bx = paragraphs;
        int386x(0x31, &r, &r, &s);
        EXPECT_EQ(r.x.cflag, 0u);
        segment_ = r.w.ax;
        selector_ = r.w.dx;
    }
    ~DosBlock() {
        REGS r{};
        r.w.ax = 0x0101;
        r.w.dx = selector_;
        int386(0x31, &r, &r);
    }
    DosBlock(const DosBlock&) = delete;
    DosBlock& operator=(const DosBlock&) = delete;
    std::uint16_t segment() const { return segment_; }
    unsigned char* bytes() const {
        return reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(segment_) << 4);
    }

private:
    std::uint16_t segment_ = 0, selector_ = 0;
};

// The call structure lies in static data, below 4 GB, where EDI reaches.
inline pc::dpmi::RealModeCall& CallStructure() {
    static pc::dpmi::RealModeCall call;
    return call;
}

// DPMI 0300h: a real-mode int 10h with ES:DI on `es`:0, as the engine reads the BIOS blocks.
inline Regs ThroughDpmi(std::uint16_t ax, std::uint16_t bx, std::uint16_t cx, std::uint16_t dx,
                        std::uint16_t es) {
    pc::dpmi::RealModeCall& call = CallStructure();
    call = {};
    call.eax = ax;
    call.ebx = bx;
    call.ecx = cx;
    call.edx = dx;
    call.es = es;
    REGS r{};
    SREGS s{};
    segread(&s);
    r.w.ax = 0x0300;
    r.h.bl = 0x10;
    r.x.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&call));
    int386x(0x31, &r, &r, &s);
    EXPECT_EQ(r.x.cflag, 0u);
    return {static_cast<std::uint16_t>(call.eax), static_cast<std::uint16_t>(call.ebx),
            static_cast<std::uint16_t>(call.ecx), static_cast<std::uint16_t>(call.edx), call.flags};
}

// Puts in the card of that profile, freshly powered up, with its BIOS.
inline const pc::card_profiles::Profile& UseCard(const char* name) {
    pc::boot();
    const pc::card_profiles::Profile* p = pc::card_profiles::find(name);
    EXPECT_NE(p, nullptr) << name;
    pc::svga::init(*p);
    pc::vesa_bios::init();
    return *p;
}

template <class T> T Read(const unsigned char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

} // namespace vbe
