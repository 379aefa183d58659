// The DPMI host as a program reaches it, through int386x on interrupt 31h: conventional-memory
// blocks from the DOS arena and real-mode interrupts simulated from a call structure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pc/boot/boot.h"
#include "pc/dos.h"
#include "pc/firmware/dpmi.h"

namespace {

constexpr int kDpmi = 0x31;
constexpr unsigned kTestVector = 0x66; // a user vector, free for a test's own real-mode service

struct Block {
    bool ok;
    std::uint16_t segment, selector, error, largest;
};

Block Allocate(std::uint16_t paragraphs, std::uint16_t dxOnEntry = 0) {
    REGS r{};
    SREGS s{};
    r.w.ax = 0x0100;
    r.w.bx = paragraphs;
    r.w.dx = dxOnEntry;
    int386x(kDpmi, &r, &r, &s);
    if (r.x.cflag) return {false, 0, r.w.dx, r.w.ax, r.w.bx};
    return {true, r.w.ax, r.w.dx, 0, 0};
}

std::uint16_t Free(std::uint16_t selector) {
    REGS r{};
    SREGS s{};
    r.w.ax = 0x0101;
    r.w.dx = selector;
    int386x(kDpmi, &r, &r, &s);
    return r.x.cflag ? r.w.ax : 0;
}

std::uint32_t BaseOf(std::uint16_t selector) {
    REGS r{};
    r.w.ax = 0x0006;
    r.w.bx = selector;
    int386(kDpmi, &r, &r);
    EXPECT_EQ(r.x.cflag, 0u);
    return static_cast<std::uint32_t>(r.w.cx) << 16 | r.w.dx;
}

TEST(DpmiTest, DosBlocksLieInConventionalMemoryBehindTheirSelectors) {
    Block a = Allocate(33);
    Block b = Allocate(17);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_NE(a.selector, 0);
    EXPECT_NE(a.selector, b.selector);
    EXPECT_EQ(BaseOf(a.selector), a.segment * 16u);
    EXPECT_EQ(BaseOf(b.selector), b.segment * 16u);
    EXPECT_GE(a.segment, pc::dpmi::kArenaFirstSegment);
    EXPECT_LE(b.segment + 17u, pc::dpmi::kArenaEndSegment);
    // The two blocks do not overlap: filling one leaves the other as it was.
    auto* pa = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(a.segment) * 16);
    auto* pb = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(b.segment) * 16);
    std::memset(pb, 0x11, 17 * 16);
    std::memset(pa, 0xEE, 33 * 16);
    for (int i = 0; i < 17 * 16; ++i)
        ASSERT_EQ(pb[i], 0x11);
    EXPECT_EQ(Free(a.selector), 0);
    EXPECT_EQ(Free(b.selector), 0);
    EXPECT_EQ(Free(b.selector), pc::dpmi::kErrorBadSelector); // twice: refused
    EXPECT_EQ(Free(pc::dpmi::kDataSelector), pc::dpmi::kErrorBadSelector);
}

TEST(DpmiTest, FailedAllocationGivesTheLargestBlockAndNoSelector) {
    pc::boot(); // the host's own look comes before any call of the program's brought it up
    std::uint32_t before = pc::dpmi::largest_free_paragraphs();
    Block too = Allocate(0xFFFF, 0x1234);
    EXPECT_FALSE(too.ok);
    EXPECT_EQ(too.error, pc::dpmi::kErrorNoMemory);
    EXPECT_EQ(too.largest, before);
    EXPECT_EQ(too.selector, 0); // whatever DX held
    Block zero = Allocate(0);
    EXPECT_FALSE(zero.ok);
    // The largest block it named can be had, and then nothing more.
    Block all = Allocate(too.largest);
    ASSERT_TRUE(all.ok);
    Block one = Allocate(1);
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.largest, 0);
    EXPECT_EQ(Free(all.selector), 0);
    EXPECT_EQ(pc::dpmi::largest_free_paragraphs(), before);
}

TEST(DpmiTest, FreedNeighboursJoinIntoOneBlock) {
    Block a = Allocate(100), b = Allocate(100), c = Allocate(100);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    EXPECT_EQ(Free(b.selector), 0);
    EXPECT_EQ(Free(a.selector), 0);
    // a, its header and b's header and b: 201 paragraphs at a's place (first fit).
    Block joined = Allocate(201);
    ASSERT_TRUE(joined.ok);
    EXPECT_EQ(joined.segment, a.segment);
    EXPECT_EQ(Free(joined.selector), 0);
    EXPECT_EQ(Free(c.selector), 0);
}

TEST(DpmiTest, UnknownFunctionIsRefused) {
    REGS r{};
    r.w.ax = 0x0E01;
    int386(kDpmi, &r, &r);
    EXPECT_NE(r.x.cflag, 0u);
    EXPECT_EQ(r.w.ax, pc::dpmi::kErrorUnsupported);
}

// A real-mode service that shows what it was given and answers with fixed values.
pc::dpmi::RealModeCall seen;
void EchoService(pc::dpmi::RealModeCall& call) {
    seen = call;
    call.eax = call.ebx + 1;
    call.ebx = 0xB0B0B0B0;
    call.es = 0x1234;
    call.flags |= pc::dpmi::kCarry;
}

// The call structure must lie below 4 GB, where EDI can point: static data does.
pc::dpmi::RealModeCall call;

TEST(DpmiTest, SimulatedInterruptRunsTheServiceOnTheCallStructure) {
    pc::dpmi::set_real_mode_service(kTestVector, EchoService);
    call = {};
    call.ebx = 41;
    call.ecx = 0xC;
    call.edi = 0xD1;
    call.ds = 0x2000;
    REGS r{};
    SREGS s{};
    segread(&s);
    r.w.ax = 0x0300;
    r.h.bl = kTestVector;
    r.x.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&call));
    int386x(kDpmi, &r, &r, &s);
    EXPECT_EQ(r.x.cflag, 0u); // the host's own result
    EXPECT_EQ(seen.ebx, 41u);
    EXPECT_EQ(seen.ecx, 0xCu);
    EXPECT_EQ(seen.edi, 0xD1u);
    EXPECT_EQ(seen.ds, 0x2000);
    EXPECT_EQ(call.eax, 42u); // results written back into the same structure
    EXPECT_EQ(call.ebx, 0xB0B0B0B0u);
    EXPECT_EQ(call.ecx, 0xCu);
    EXPECT_EQ(call.es, 0x1234);
    EXPECT_EQ(call.flags, pc::dpmi::kCarry | pc::dpmi::kAlwaysOne);
}

TEST(DpmiTest, SimulatedInterruptWithoutServiceReturnsTheRegistersAsTheyWere) {
    call = {};
    call.eax = 0x12345678;
    REGS r{};
    SREGS s{};
    segread(&s);
    r.w.ax = 0x0300;
    r.h.bl = 0x67;
    r.x.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&call));
    int386x(kDpmi, &r, &r, &s);
    EXPECT_EQ(r.x.cflag, 0u);
    EXPECT_EQ(call.eax, 0x12345678u);
    EXPECT_EQ(call.flags, pc::dpmi::kAlwaysOne);
}

TEST(DpmiTest, SimulatedInterruptRefusesAStructureOutsideItsSegment) {
    Block b = Allocate(3); // 48 bytes: two short of a call structure
    ASSERT_TRUE(b.ok);
    REGS r{};
    SREGS s{};
    r.w.ax = 0x0300;
    r.h.bl = kTestVector;
    s.es = b.selector;
    int386x(kDpmi, &r, &r, &s);
    EXPECT_NE(r.x.cflag, 0u);
    EXPECT_EQ(r.w.ax, pc::dpmi::kErrorBadSelector);
    s.es = 0x0107; // a selector never handed out
    r.w.ax = 0x0300;
    int386x(kDpmi, &r, &r, &s);
    EXPECT_EQ(r.w.ax, pc::dpmi::kErrorBadSelector);
    EXPECT_EQ(Free(b.selector), 0);
}

// A 64-byte block: the structure whose last byte is the segment's last byte is taken, one byte
// further on it is refused.
TEST(DpmiTest, SimulatedInterruptTakesAStructureUpToTheSegmentsLastByte) {
    Block b = Allocate(4);
    ASSERT_TRUE(b.ok);
    constexpr std::uint32_t kLastFit = 4 * 16 - sizeof(pc::dpmi::RealModeCall);
    auto* block = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(b.segment) * 16);
    for (std::uint32_t offset : {kLastFit, kLastFit + 1}) {
        SCOPED_TRACE(offset);
        std::memset(block, 0, 4 * 16);
        pc::dpmi::RealModeCall inside{};
        inside.eax = 0x12345678;
        if (offset == kLastFit) std::memcpy(block + offset, &inside, sizeof inside);
        REGS r{};
        SREGS s{};
        r.w.ax = 0x0300;
        r.h.bl = 0x67; // no service: the registers come back as they were
        r.x.edi = offset;
        s.es = b.selector;
        int386x(kDpmi, &r, &r, &s);
        if (offset == kLastFit) {
            EXPECT_EQ(r.x.cflag, 0u);
            pc::dpmi::RealModeCall back{};
            std::memcpy(&back, block + offset, sizeof back);
            EXPECT_EQ(back.eax, 0x12345678u);
            EXPECT_EQ(back.flags, pc::dpmi::kAlwaysOne) << "written back";
        } else {
            EXPECT_NE(r.x.cflag, 0u);
            EXPECT_EQ(r.w.ax, pc::dpmi::kErrorBadSelector);
        }
    }
    EXPECT_EQ(Free(b.selector), 0);
}

TEST(Int386Test, InterruptWithoutServiceSetsCarryAndKeepsRegisters) {
    REGS in{};
    in.x.eax = 0xAAAA5555;
    in.x.esi = 7;
    REGS out{};
    EXPECT_EQ(int386(0x7F, &in, &out), static_cast<int>(0xAAAA5555));
    EXPECT_EQ(out.x.esi, 7u);
    EXPECT_NE(out.x.cflag, 0u);
    SREGS s{};
    s.ds = pc::dpmi::kDataSelector;
    s.es = 0x0107;
    s.fs = 0x1234;
    s.gs = 0x5678;
    int386x(0x7F, &in, &out, &s);
    EXPECT_EQ(s.es, 0x0107); // the segment registers come back as the interrupt left them
    EXPECT_EQ(s.fs, 0x1234);
    EXPECT_EQ(s.gs, 0x5678);
    EXPECT_EQ(s.cs, pc::dpmi::kCodeSelector);
}

TEST(Int386Test, RegisterViewsShareStorage) {
    REGS r{};
    r.x.eax = 0x11223344;
    r.x.ebx = 0x55667788;
    EXPECT_EQ(r.w.ax, 0x3344);
    EXPECT_EQ(r.h.al, 0x44);
    EXPECT_EQ(r.h.ah, 0x33);
    EXPECT_EQ(r.h.bl, 0x88);
    EXPECT_EQ(r.h.bh, 0x77);
    EXPECT_EQ(offsetof(DWORDREGS, cflag), 24u);
    EXPECT_EQ(offsetof(WORDREGS, cflag), 24u);
    EXPECT_EQ(offsetof(BYTEREGS, dh), 13u);
    SREGS s;
    segread(&s);
    EXPECT_EQ(s.ds, pc::dpmi::kDataSelector);
    EXPECT_EQ(s.cs, pc::dpmi::kCodeSelector);
}

} // namespace
