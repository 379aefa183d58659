// The engine's real-mode layer on the DPMI host: block sizes, failure, and the registers that go
// down to a real-mode service and come back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kiv20/realmode.h"
#include "kiv20/tmemmgr.h"
#include "pc/firmware/dpmi.h"

namespace {

constexpr unsigned kTestVector = 0x66;

// The paragraphs the host's arena gave a block: its DOS memory control block says.
unsigned ParagraphsOf(unsigned short segment) {
    const auto* mcb =
        reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(segment - 1u) * 16);
    return mcb[3] | mcb[4] << 8;
}

TEST(RealModeTest, MallocAsksForOneParagraphMoreThanTheBytesNeed) {
    struct Case {
        unsigned long bytes;
        unsigned paragraphs;
    };
    for (Case c : {Case{512, 33}, Case{256, 17}, Case{0, 1}, Case{15, 1}, Case{17, 2}}) {
        unsigned short selector = 0, segment = 0;
        FarPtr p = RM_Malloc(&selector, &segment, c.bytes);
        ASSERT_TRUE(p) << c.bytes;
        EXPECT_EQ(FP_SEG(p), selector);
        EXPECT_EQ(FP_OFF(p), 0u);
        EXPECT_EQ(ParagraphsOf(segment), c.paragraphs) << c.bytes;
        std::uint32_t base = 0, limit = 0;
        ASSERT_TRUE(pc::dpmi::selector_base(selector, &base, &limit));
        EXPECT_EQ(base, segment * 16u); // selector:0 and segment:0000 are the same byte
        RM_Free(selector);
        EXPECT_FALSE(pc::dpmi::selector_base(selector, &base, &limit)) << "freed";
    }
}

TEST(RealModeTest, FailedMallocReturnsANullFarPointer) {
    unsigned short selector = 0xFFFF, segment = 0;
    // More than conventional memory holds, and more than a 16-bit paragraph count can say:
    // neither comes back as a small block.
    for (unsigned long bytes : {600ul * 1024, 0x100000ul, 0x10000000ul}) {
        FarPtr p = RM_Malloc(&selector, &segment, bytes);
        EXPECT_FALSE(p) << bytes;
        EXPECT_EQ(selector, 0) << bytes;
    }
    RM_Free(0); // freeing the null block does nothing
}

pc::dpmi::RealModeCall given;
void Service(pc::dpmi::RealModeCall& call) {
    given = call;
    call.eax = call.ebx;
    call.ebx = call.eax ^ 0xFFFF;
    call.ecx = call.edx;
    call.edx = 0xD0D0;
    call.esi = call.edi;
    call.edi = 0x51;
    call.es = static_cast<std::uint16_t>(call.es + 1);
    call.ds = 0xD5;
    call.cs = 0xC5;
    call.ss = 0x55;
    if (call.eax == 0xCA) call.flags |= pc::dpmi::kCarry;
}

class RealModeCallTest : public ::testing::Test {
protected:
    void SetUp() override { pc::dpmi::set_real_mode_service(kTestVector, Service); }
};

TEST_F(RealModeCallTest, OneBlockServesAsInputAndOutput) {
    REGS r;
    MemSet(&r, static_cast<unsigned char>(0), sizeof r);
    r.x.eax = 0x4F00;
    r.x.ebx = 0x1111;
    r.x.edx = 0x2222;
    r.x.edi = 0x3333;
    r.x.esi = 0x4444;
    RM_int86(kTestVector, &r, &r);
    EXPECT_EQ(given.eax, 0x4F00u); // every input read before any output was written
    EXPECT_EQ(given.ebx, 0x1111u);
    EXPECT_EQ(given.ecx, 0u);
    EXPECT_EQ(given.edx, 0x2222u);
    EXPECT_EQ(given.esi, 0x4444u);
    EXPECT_EQ(given.edi, 0x3333u);
    EXPECT_EQ(given.ebp, 0u);
    EXPECT_EQ(given.flags, 0); // a cleared REGS starts the interrupt with FLAGS 0
    EXPECT_EQ(given.es | given.ds | given.fs | given.gs | given.cs | given.ip, 0);
    EXPECT_EQ(given.ss | given.sp, 0); // the host's own stack
    EXPECT_EQ(r.x.eax, 0x1111u);
    EXPECT_EQ(r.x.ebx, 0x1111u ^ 0xFFFF);
    EXPECT_EQ(r.x.ecx, 0x2222u);
    EXPECT_EQ(r.x.edx, 0xD0D0u);
    EXPECT_EQ(r.x.esi, 0x3333u);
    EXPECT_EQ(r.x.edi, 0x51u);
    EXPECT_EQ(r.x.cflag, 0x0002u); // never 0: FLAGS bit 1
}

TEST_F(RealModeCallTest, CflagCarriesTheRealModeFlags) {
    struct Case {
        dword cflagIn, ebx, cflagOut;
    };
    // The low 16 bits of cflag start the interrupt; the carry is bit 0 of what comes back.
    for (Case c : {Case{0, 0xCA, 0x0003}, Case{0, 1, 0x0002}, Case{0x10041, 1, 0x0043}}) {
        REGS r;
        MemSet(&r, static_cast<unsigned char>(0), sizeof r);
        r.x.ebx = c.ebx;
        r.x.cflag = c.cflagIn;
        RM_int86(kTestVector, &r, &r);
        EXPECT_EQ(given.flags, c.cflagIn & 0xFFFF);
        EXPECT_EQ(r.x.cflag, c.cflagOut) << std::hex << c.cflagIn << " " << c.ebx;
    }
}

TEST_F(RealModeCallTest, SegmentRegistersGoDownAndComeBackButFsAndGsStay) {
    REGS r;
    MemSet(&r, static_cast<unsigned char>(0), sizeof r);
    SREGS s;
    MemSet(&s, static_cast<unsigned char>(0), sizeof s);
    s.es = 0x2000;
    s.ds = 0x3000;
    s.fs = 0x4000;
    s.gs = 0x5000;
    RM_int86x(kTestVector, &r, &r, &s);
    EXPECT_EQ(given.es, 0x2000);
    EXPECT_EQ(given.ds, 0x3000);
    EXPECT_EQ(given.fs, 0); // FS and GS are not passed down
    EXPECT_EQ(given.gs, 0);
    EXPECT_EQ(s.es, 0x2001);
    EXPECT_EQ(s.ds, 0xD5);
    EXPECT_EQ(s.cs, 0xC5);
    EXPECT_EQ(s.ss, 0x55);
    EXPECT_EQ(s.fs, 0x4000);
    EXPECT_EQ(s.gs, 0x5000);
}

TEST_F(RealModeCallTest, EachCallRebuildsRmiAndLeavesItsResultsThere) {
    REGS r;
    MemSet(&r, static_cast<unsigned char>(0), sizeof r);
    SREGS s;
    MemSet(&s, static_cast<unsigned char>(0), sizeof s);
    s.es = 0x2000;
    RM_int86x(kTestVector, &r, &r, &s);
    EXPECT_EQ(RMI.ES, 0x2001);
    RMI.EBP = 0xBAD; // left over from anything: the next call starts from nothing
    r.x.ebx = 7;
    RM_int86(kTestVector, &r, &r);
    EXPECT_EQ(given.ebp, 0u);
    EXPECT_EQ(given.es, 0); // not an x call: no segments
    EXPECT_EQ(RMI.EAX, 7u);
    EXPECT_EQ(RMI.DS, 0xD5);
    EXPECT_EQ(RMI.flags, 0x0002);
}

// What a dump prints, its first line (data selector and the block's offset) made here.
template <class Block> std::string Dumped(void (*dump)(Block*), Block* block, const char* label) {
    char head[64];
    std::snprintf(head, sizeof head, "\n%s== %x:%x", label, pc::dpmi::kDataSelector,
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block)));
    testing::internal::CaptureStdout();
    dump(block);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, std::strlen(head)), head);
    return out.substr(std::strlen(head));
}

TEST(RealModeDumpTest, DumpsPrintEveryFieldInItsFormat) {
    RM_Info block;
    MemSet(&block, static_cast<unsigned char>(0), sizeof block);
    block.EDI = 0x1;
    block.ESI = 0x22;
    block.EBP = 0x333;
    block.EAX = 0x4F;
    block.EBX = 0xABCDEF01;
    block.ECX = 0x10;
    block.EDX = 0xFFFFFFFF;
    block.flags = 0x3;
    block.ES = 0x2000;
    block.DS = 0xD;
    block.FS = 0xF;
    block.GS = 0x6;
    block.IP = 0x1;
    block.CS = 0xC;
    block.SP = 0x5;
    block.SS = 0xFFFF;
    EXPECT_EQ(Dumped(dumpRMI, &block, "RMI address       "),
              "\nEDI == 00000001   ESI == 00000022   EBP == 00000333"
              "\nEAX == 0000004f   EBX == abcdef01   ECX == 00000010   EDX == ffffffff"
              "\nflags == 0003"
              "\nES  == 2000   DS  == 000d   FS  == 000f   GS  == 0006"
              "\nIP  == 0001   CS  == 000c   SP  == 0005   SS  == ffff\n");

    REGS r;
    r.x.eax = 0x4F02;
    r.x.ebx = 0x105;
    r.x.ecx = 0;
    r.x.edx = 0x12345678;
    r.x.esi = 0xE5;
    r.x.edi = 0xED;
    r.x.cflag = 0x10003; // more than four digits still shows whole
    EXPECT_EQ(Dumped(dumpREGS, &r, "REGS address      "),
              "\nEDI == 000000ed   ESI == 000000e5"
              "\nEAX == 00004f02   EBX == 00000105   ECX == 00000000   EDX == 12345678"
              "\ncflag == 10003\n");

    SREGS s{0x1, 0x2, 0x3, 0x4, 0x5, 0x6};
    EXPECT_EQ(Dumped(dumpSREGS, &s, "SREGS address     "),
              "\nES  == 0001   CS  == 0002   SS  == 0003   DS  == 0004"
              "\nFS  == 0005   GS  == 0006\n");
}

TEST(RealModeDumpTest, DumpOfRmiAfterAVesaCallShowsThatCallsResults) {
    REGS r;
    MemSet(&r, static_cast<unsigned char>(0), sizeof r);
    r.w.ax = 0x4F03; // the current mode: text mode 3 at start-up
    RM_int86(0x10, &r, &r);
    EXPECT_EQ(r.w.ax, 0x004F);
    std::string dump = Dumped(dumpRMI, &RMI, "RMI address       ");
    EXPECT_NE(dump.find("\nEAX == 0000004f   EBX == 00000003   ECX == 00000000"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\nflags == 0002"), std::string::npos) << dump;
}

} // namespace
