// Real-mode interrupts through the DPMI host: conventional-memory blocks for the buffers a
// real-mode service reads and writes, interrupt calls with the C library's register blocks, and
// dumps of the three kinds of register block for debugging.
#pragma once

#include "kiv20.h"

// The DPMI real-mode call structure: 50 bytes, no gaps, as the host reads and writes it.
struct __attribute__((packed)) RM_Info {
    dword EDI;
    dword ESI;
    dword EBP;
    dword reserved;
    dword EBX;
    dword EDX;
    dword ECX;
    dword EAX;
    unsigned short flags;
    unsigned short ES;
    unsigned short DS;
    unsigned short FS;
    unsigned short GS;
    unsigned short IP;
    unsigned short CS;
    unsigned short SP;
    unsigned short SS;
};
static_assert(sizeof(RM_Info) == 50, "the host's layout");

// The one call block of every real-mode interrupt; after a call it holds that call's results.
extern RM_Info RMI;

// A conventional-memory block of at least `bytes` bytes: its selector and real-mode segment are
// stored, the far pointer selector:0 returned. A null far pointer (selector 0) means failure.
FarPtr RM_Malloc(unsigned short* selector, unsigned short* segment, unsigned long bytes);
void RM_Free(unsigned short selector);

// Raise real-mode interrupt intNo; in and out may be the same block.
void RM_int86(unsigned long intNo, REGS* in, REGS* out);
void RM_int86x(unsigned long intNo, REGS* in, REGS* out, SREGS* sregs);

void dumpRMI(RM_Info* block);
void dumpREGS(REGS* block);
void dumpSREGS(SREGS* block);
