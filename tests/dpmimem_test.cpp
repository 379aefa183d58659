// The DPMI host's linear memory blocks (functions 0501h and 0502h): whole pages below 4 GB,
// outside extended memory, given back by handle.
#include <gtest/gtest.h>

#include <cstdint>

#include "pc/devices/memory.h"
#include "pc/dos.h"
#include "pc/firmware/dpmi.h"

namespace {

// Each request goes through interrupt 31h with its 32-bit values split over pairs of 16-bit
// registers, and the two helpers turn the reply into plain values. The tests allocate, inspect the
// block through its address, then release it by handle and check the codes of refused calls.
constexpr int kDpmi = 0x31;

struct Linear {
    bool ok;
    std::uint32_t address, handle;
    std::uint16_t error;
};

// The size travels as BX:CX, high word first: 100000 is 186A0h, so BX is 1 and CX is 86A0h.
Linear AllocateLinear(std::uint32_t bytes) {
    REGS r{};
    r.w.ax = 0x0501;
    r.w.bx = static_cast<std::uint16_t>(bytes >> 16);
    r.w.cx = static_cast<std::uint16_t>(bytes);
    int386(kDpmi, &r, &r);
    // AX is an error code only when carry is set, so success reports 0 instead.
    if (r.x.cflag) return {false, 0, 0, r.w.ax};
    return {true, std::uint32_t{r.w.bx} << 16 | r.w.cx, std::uint32_t{r.w.si} << 16 | r.w.di, 0};
}

// Returns 0 on success, otherwise the host's error code.
std::uint16_t FreeLinear(std::uint32_t handle) {
    REGS r{};
    r.w.ax = 0x0502;
    r.w.si = static_cast<std::uint16_t>(handle >> 16);
    r.w.di = static_cast<std::uint16_t>(handle);
    int386(kDpmi, &r, &r);
    return r.x.cflag ? r.w.ax : 0;
}

TEST(DpmiMemoryTest, BlocksAreZeroedPagesOutsideExtendedMemory) {
    const Linear a = AllocateLinear(100000);
    ASSERT_TRUE(a.ok);
    const Linear b = AllocateLinear(1);
    ASSERT_TRUE(b.ok);
    EXPECT_NE(a.handle, b.handle);
    auto* bytes = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(a.address));
    EXPECT_EQ(a.address % 4096, 0u);
    EXPECT_EQ(bytes[0], 0);
    // Byte 99999 lies in the 25th page, which the request only partly fills.
    EXPECT_EQ(bytes[100000 - 1], 0);
    bytes[100000 - 1] = 7; // the whole block is the program's
    const auto* ext = pc::memory::extended_base();
    const auto at = reinterpret_cast<const unsigned char*>(bytes);
    // Both ranges exclude their end, so merely touching is no overlap.
    EXPECT_TRUE(at + 100000 <= ext || at >= ext + pc::memory::extended_size());
    EXPECT_EQ(FreeLinear(a.handle), 0);
    EXPECT_EQ(FreeLinear(b.handle), 0);
}

TEST(DpmiMemoryTest, BadRequestsAreRefusedWithTheirErrorCodes) {
    EXPECT_EQ(AllocateLinear(0).error, pc::dpmi::kErrorBadValue);
    const Linear a = AllocateLinear(4096);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(FreeLinear(a.handle), 0);
    EXPECT_EQ(FreeLinear(a.handle), pc::dpmi::kErrorBadHandle); // already given back
    EXPECT_EQ(FreeLinear(0), pc::dpmi::kErrorBadHandle);
    EXPECT_EQ(FreeLinear(0xFFFFFFFF), pc::dpmi::kErrorBadHandle);
}

} // namespace
