#include "realmode.h"

#include <cstdio>

#include "tmemmgr.h"

RM_Info RMI;

namespace {

constexpr unsigned kDpmiInterrupt = 0x31;
constexpr unsigned short kDpmiAllocateDosBlock = 0x0100;
constexpr unsigned short kDpmiFreeDosBlock = 0x0101;
constexpr unsigned short kDpmiSimulateInterrupt = 0x0300;

unsigned short DataSelector() {
    SREGS own;
    segread(&own);
    return own.ds;
}

dword OffsetOf(const void* block) {
    return static_cast<dword>(reinterpret_cast<std::uintptr_t>(block));
}

void Clear(REGS& regs, SREGS& sregs) {
    MemSet(&regs, static_cast<unsigned char>(0), sizeof regs);
    MemSet(&sregs, static_cast<unsigned char>(0), sizeof sregs);
}

// Steps 1 and 2 of both calls: RMI rebuilt from nothing, then the caller's registers. Every
// input is read here, before anything is written to the caller's output block.
void Load(REGS* in) {
    MemSet(&RMI, static_cast<unsigned char>(0), sizeof RMI);
    RMI.EDI = in->x.edi;
    RMI.ESI = in->x.esi;
    RMI.EAX = in->x.eax;
    RMI.EBX = in->x.ebx;
    RMI.ECX = in->x.ecx;
    RMI.EDX = in->x.edx;
    RMI.flags = static_cast<unsigned short>(in->x.cflag);
}

void Simulate(unsigned long intNo) {
    REGS regs;
    SREGS sregs;
    Clear(regs, sregs);
    regs.w.ax = kDpmiSimulateInterrupt;
    regs.h.bl = static_cast<unsigned char>(intNo);
    regs.h.bh = 0;
    regs.w.cx = 0;
    regs.x.edi = OffsetOf(&RMI);
    sregs.es = DataSelector();
    int386x(kDpmiInterrupt, &regs, &regs, &sregs);
}

void Store(REGS* out) {
    out->x.edi = RMI.EDI;
    out->x.esi = RMI.ESI;
    out->x.eax = RMI.EAX;
    out->x.ebx = RMI.EBX;
    out->x.ecx = RMI.ECX;
    out->x.edx = RMI.EDX;
    out->x.cflag = RMI.flags;
}

} // namespace

FarPtr RM_Malloc(unsigned short* selector, unsigned short* segment, unsigned long bytes) {
    REGS regs;
    SREGS sregs;
    Clear(regs, sregs);
    regs.w.ax = kDpmiAllocateDosBlock;
    // Always one paragraph spare. BX holds 16 bits: a count beyond them would wrap into a small
    // block handed out as if it were the one asked for, so it asks for the most BX can say,
    // which the host (with less than 1 MB of conventional memory) always refuses.
    unsigned long paragraphs = bytes / 16 + 1;
    regs.w.bx = static_cast<unsigned short>(paragraphs > 0xFFFF ? 0xFFFF : paragraphs);
    int386x(kDpmiInterrupt, &regs, &regs, &sregs);
    *selector = regs.w.dx;
    *segment = regs.w.ax;
    return MK_FP(regs.w.dx, 0);
}

void RM_Free(unsigned short selector) {
    REGS regs;
    SREGS sregs;
    Clear(regs, sregs);
    regs.w.ax = kDpmiFreeDosBlock;
    regs.w.dx = selector;
    int386x(kDpmiInterrupt, &regs, &regs, &sregs);
}

void RM_int86(unsigned long intNo, REGS* in, REGS* out) {
    Load(in);
    Simulate(intNo);
    Store(out);
}

void RM_int86x(unsigned long intNo, REGS* in, REGS* out, SREGS* sregs) {
    Load(in);
    RMI.ES = sregs->es;
    RMI.CS = sregs->cs;
    RMI.SS = sregs->ss;
    RMI.DS = sregs->ds;
    Simulate(intNo);
    Store(out);
    sregs->es = RMI.ES;
    sregs->cs = RMI.CS;
    sregs->ss = RMI.SS;
    sregs->ds = RMI.DS;
}

void dumpRMI(RM_Info* block) {
    std::printf("\nRMI address       == %x:%x", DataSelector(), OffsetOf(block));
    std::printf("\nEDI == %.8x   ESI == %.8x   EBP == %.8x", block->EDI, block->ESI, block->EBP);
    std::printf("\nEAX == %.8x   EBX == %.8x   ECX == %.8x   EDX == %.8x", block->EAX, block->EBX,
                block->ECX, block->EDX);
    std::printf("\nflags == %.4x", block->flags);
    std::printf("\nES  == %.4x   DS  == %.4x   FS  == %.4x   GS  == %.4x", block->ES, block->DS,
                block->FS, block->GS);
    std::printf("\nIP  == %.4x   CS  == %.4x   SP  == %.4x   SS  == %.4x", block->IP, block->CS,
                block->SP, block->SS);
    std::printf("\n");
}

void dumpREGS(REGS* block) {
    std::printf("\nREGS address      == %x:%x", DataSelector(), OffsetOf(block));
    std::printf("\nEDI == %.8x   ESI == %.8x", block->x.edi, block->x.esi);
    std::printf("\nEAX == %.8x   EBX == %.8x   ECX == %.8x   EDX == %.8x", block->x.eax,
                block->x.ebx, block->x.ecx, block->x.edx);
    std::printf("\ncflag == %.4x", block->x.cflag);
    std::printf("\n");
}

void dumpSREGS(SREGS* block) {
    std::printf("\nSREGS address     == %x:%x", DataSelector(), OffsetOf(block));
    std::printf("\nES  == %.4x   CS  == %.4x   SS  == %.4x   DS  == %.4x", block->es, block->cs,
                block->ss, block->ds);
    std::printf("\nFS  == %.4x   GS  == %.4x", block->fs, block->gs);
    std::printf("\n");
}
