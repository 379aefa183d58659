#include "pc/firmware/dpmi.h"

#include <sys/mman.h>

#include <cstring>

#include "pc/base/ending.h"
#include "pc/devices/cpu.h"
#include "pc/dos.h"

namespace pc::dpmi {
namespace {

constexpr unsigned kDpmiVector = 0x31;
constexpr unsigned kVideoVector = 0x10;

enum Function : std::uint16_t {
    kGetSegmentBase = 0x0006,
    kAllocateDosBlock = 0x0100,
    kFreeDosBlock = 0x0101,
    kSimulateRealModeInterrupt = 0x0300,
    kAllocateMemoryBlock = 0x0501,
    kFreeMemoryBlock = 0x0502,
};

// DOS memory control blocks: a paragraph before each block, 'M' for a block with a successor,
// 'Z' for the last; owner 0 is free.
struct __attribute__((packed)) Mcb {
    char type;
    std::uint16_t owner;
    std::uint16_t paragraphs;
    char reserved[3];
    char name[8];
};
static_assert(sizeof(Mcb) == 16, "one paragraph");
constexpr std::uint16_t kHostOwner = 0x0008; // DOS's own blocks carry owner 8
constexpr std::uint16_t kProgramOwner = 0x0FFF;

Mcb* mcbAt(std::uint32_t segment) {
    return reinterpret_cast<Mcb*>(static_cast<std::uintptr_t>(segment) << 4);
}

// Descriptors for the conventional-memory blocks; selectors are LDT entries at privilege 3.
struct Descriptor {
    bool used = false;
    std::uint32_t base = 0;
    std::uint32_t limit = 0;
    std::uint16_t segment = 0; // the DOS block behind it, 0 for the program's own
};
constexpr unsigned kDescriptors = 256;
constexpr unsigned kFirstBlockDescriptor = 16;
Descriptor descriptors[kDescriptors];

constexpr std::uint16_t selectorOf(unsigned index) {
    return static_cast<std::uint16_t>(index << 3 | 7);
}
static_assert(selectorOf(1) == kCodeSelector && selectorOf(2) == kDataSelector);

Descriptor* descriptorOf(std::uint16_t selector) {
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index >= kDescriptors || !descriptors[index].used) return nullptr;
    return &descriptors[index];
}

RealModeService services[256] = {};
ProtectedModeService protectedModeServices[256] = {};

// The linear address of `bytes` bytes at selector:offset, or 0 when they leave the segment.
std::uintptr_t linear(std::uint16_t selector, std::uint32_t offset, std::uint32_t bytes) {
    std::uint32_t base = 0, limit = 0;
    if (!selector_base(selector, &base, &limit)) return 0;
    if (static_cast<std::uint64_t>(offset) + bytes - 1 > limit) return 0;
    return static_cast<std::uintptr_t>(base) + offset;
}

// The extender's own conventional buffer, through which it passes the blocks of protected-mode
// video BIOS calls, as a DOS extender translates them.
constexpr std::uint16_t kTransferParagraphs = 64;
std::uint16_t transferSegment = 0;
bool fromProtectedMode = false;

bool arenaIntact() {
    for (std::uint32_t seg = kArenaFirstSegment;;) {
        const Mcb* m = mcbAt(seg);
        if (m->type != 'M' && m->type != 'Z') return false;
        std::uint32_t next = seg + 1 + m->paragraphs;
        if (next > kArenaEndSegment) return false;
        if (m->type == 'Z') return next == kArenaEndSegment;
        seg = next;
    }
}

// Joins the free blocks that follow a free block into it.
void mergeFollowing(std::uint32_t seg) {
    Mcb* m = mcbAt(seg);
    while (m->type == 'M') {
        Mcb* next = mcbAt(seg + 1 + m->paragraphs);
        if (next->owner != 0) break;
        m->paragraphs = static_cast<std::uint16_t>(m->paragraphs + 1 + next->paragraphs);
        m->type = next->type;
    }
}

std::uint32_t largestFree() {
    std::uint32_t best = 0;
    for (std::uint32_t seg = kArenaFirstSegment;;) {
        Mcb* m = mcbAt(seg);
        if (m->owner == 0) {
            mergeFollowing(seg);
            if (m->paragraphs > best) best = m->paragraphs;
        }
        if (m->type == 'Z') return best;
        seg += 1 + m->paragraphs;
    }
}

// First fit, as DOS allocates by default. Answers the block's segment, or 0.
std::uint16_t allocateBlock(std::uint16_t paragraphs, std::uint16_t owner) {
    for (std::uint32_t seg = kArenaFirstSegment;;) {
        Mcb* m = mcbAt(seg);
        if (m->owner == 0) {
            mergeFollowing(seg);
            if (m->paragraphs >= paragraphs) {
                if (m->paragraphs > paragraphs) {
                    Mcb* rest = mcbAt(seg + 1 + paragraphs);
                    *rest = Mcb{m->type,
                                0,
                                static_cast<std::uint16_t>(m->paragraphs - paragraphs - 1),
                                {},
                                {}};
                    m->type = 'M';
                    m->paragraphs = paragraphs;
                }
                m->owner = owner;
                std::memcpy(m->name, owner == kHostOwner ? "SC\0\0\0\0\0\0" : "DPMI\0\0\0\0", 8);
                return static_cast<std::uint16_t>(seg + 1);
            }
        }
        if (m->type == 'Z') return 0;
        seg += 1 + m->paragraphs;
    }
}

void setCarry(REGS& r, std::uint16_t error) {
    r.w.ax = error;
    r.x.cflag = 1;
}

void allocateDosBlock(REGS& r) {
    std::uint16_t paragraphs = r.w.bx;
    if (!arenaIntact()) {
        setCarry(r, kErrorArenaDamaged);
        r.w.bx = 0;
        r.w.dx = 0;
        return;
    }
    unsigned index = kFirstBlockDescriptor;
    while (index < kDescriptors && descriptors[index].used)
        ++index;
    std::uint16_t segment = 0;
    if (paragraphs == 0) {
        setCarry(r, kErrorBadValue);
    } else if (index == kDescriptors) {
        setCarry(r, kErrorNoMemory); // out of descriptors: the host says no memory too
    } else if ((segment = allocateBlock(paragraphs, kProgramOwner)) == 0) {
        setCarry(r, kErrorNoMemory);
    }
    if (segment == 0) {
        r.w.bx = static_cast<std::uint16_t>(largestFree());
        r.w.dx = 0; // no selector: the caller's far pointer comes out null
        return;
    }
    descriptors[index] = {true, static_cast<std::uint32_t>(segment) << 4,
                          static_cast<std::uint32_t>(paragraphs) * 16 - 1, segment};
    r.w.ax = segment;
    r.w.dx = selectorOf(index);
    r.x.cflag = 0;
}

void freeDosBlock(REGS& r) {
    Descriptor* d = descriptorOf(r.w.dx);
    if (!d || d->segment == 0) {
        setCarry(r, kErrorBadSelector);
        return;
    }
    Mcb* m = mcbAt(d->segment - 1u);
    if (!arenaIntact()) {
        setCarry(r, kErrorArenaDamaged);
        return;
    }
    if (m->owner == 0) {
        setCarry(r, kErrorBadBlock);
        return;
    }
    m->owner = 0;
    mergeFollowing(d->segment - 1u);
    *d = Descriptor{};
    r.x.cflag = 0;
}

// Linear memory blocks (0501h, 0502h) are whole pages from the host below 4 GB, outside extended
// memory, so the DOS heap and everything built on it never see them. A handle is the block's
// place in this table plus one.
struct LinearBlock {
    void* base = nullptr;
    std::size_t bytes = 0;
};
constexpr unsigned kLinearBlocks = 1024;
constexpr std::size_t kPageBytes = 4096;
LinearBlock linearBlocks[kLinearBlocks];

// A block's linear address is 32 bits wide. (All of WebAssembly's memory lies below 4 GB.)
#if defined(__EMSCRIPTEN__)
constexpr int kBelow4GB = 0;
#else
constexpr int kBelow4GB = MAP_32BIT;
#endif

void allocateMemoryBlock(REGS& r) {
    std::size_t bytes = std::size_t{r.w.bx} << 16 | r.w.cx;
    if (bytes == 0) return setCarry(r, kErrorBadValue);
    unsigned index = 0;
    while (index < kLinearBlocks && linearBlocks[index].base)
        ++index;
    if (index == kLinearBlocks) return setCarry(r, kErrorNoHandle);
    bytes = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kBelow4GB,
                   -1, 0);
    if (p == MAP_FAILED) return setCarry(r, kErrorNoLinearMemory);
    linearBlocks[index] = {p, bytes};
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
    const std::uint32_t handle = index + 1;
    r.w.bx = static_cast<std::uint16_t>(address >> 16);
    r.w.cx = static_cast<std::uint16_t>(address);
    r.w.si = static_cast<std::uint16_t>(handle >> 16);
    r.w.di = static_cast<std::uint16_t>(handle);
    r.x.cflag = 0;
}

void freeMemoryBlock(REGS& r) {
    const std::uint32_t handle = std::uint32_t{r.w.si} << 16 | r.w.di;
    if (handle == 0 || handle > kLinearBlocks || !linearBlocks[handle - 1].base)
        return setCarry(r, kErrorBadHandle);
    LinearBlock& b = linearBlocks[handle - 1];
    munmap(b.base, b.bytes);
    b = LinearBlock{};
    r.x.cflag = 0;
}

void callService(unsigned vector, RealModeCall& call) {
    if (RealModeService s = services[vector & 0xFF]) s(call);
    call.flags |= kAlwaysOne;
}

void simulateInterrupt(REGS& r, const SREGS& s) {
    auto* where = reinterpret_cast<unsigned char*>(linear(s.es, r.x.edi, sizeof(RealModeCall)));
    if (!where) {
        setCarry(r, kErrorBadSelector);
        return;
    }
    RealModeCall call;
    std::memcpy(&call, where, sizeof call);
    // The host supplies a stack when SS:SP is 0:0; the BIOS services here need none, and the
    // words that CX asks to copy onto it are read by none of them.
    callService(r.h.bl, call);
    std::memcpy(where, &call, sizeof call);
    r.x.cflag = 0;
}

void getSegmentBase(REGS& r) {
    std::uint32_t base = 0, limit = 0;
    if (!selector_base(r.w.bx, &base, &limit)) {
        setCarry(r, kErrorBadSelector);
        return;
    }
    r.w.cx = static_cast<std::uint16_t>(base >> 16);
    r.w.dx = static_cast<std::uint16_t>(base);
    r.x.cflag = 0;
}

void dpmiCall(REGS& r, const SREGS& s) {
    switch (r.w.ax) {
    case kGetSegmentBase:
        return getSegmentBase(r);
    case kAllocateDosBlock:
        return allocateDosBlock(r);
    case kFreeDosBlock:
        return freeDosBlock(r);
    case kSimulateRealModeInterrupt:
        return simulateInterrupt(r, s);
    case kAllocateMemoryBlock:
        return allocateMemoryBlock(r);
    case kFreeMemoryBlock:
        return freeMemoryBlock(r);
    default:
        return setCarry(r, kErrorUnsupported);
    }
}

// The block at ES:EDI (or ES:EDX) that a video BIOS function reads or fills; none for the rest.
struct VideoBlock {
    std::uint32_t bytes = 0;
    bool at_edx = false;
};
VideoBlock videoBlockOf(const REGS& r) {
    switch (r.w.ax) {
    case 0x4F00: // controller information
        return {512, false};
    case 0x4F01: // mode information
        return {256, false};
    case 0x1012: // set a block of DAC registers
    case 0x1017: // read a block of DAC registers
        return {3u * (r.w.cx > 256 ? 256 : r.w.cx), true};
    default:
        return {};
    }
}

// A video BIOS call from protected mode goes down to real mode as the extender passes it:
// the general registers as they are, a block that the call points at copied through the
// extender's buffer in conventional memory.
void videoCall(REGS& r, SREGS& s) {
    RealModeCall call;
    call.eax = r.x.eax;
    call.ebx = r.x.ebx;
    call.ecx = r.x.ecx;
    call.edx = r.x.edx;
    call.esi = r.x.esi;
    call.edi = r.x.edi;
    call.flags = static_cast<std::uint16_t>(r.x.cflag & kCarry);
    VideoBlock v = videoBlockOf(r);
    std::uint32_t offset = v.at_edx ? r.x.edx : r.x.edi;
    unsigned char* block = nullptr;
    unsigned char* transfer =
        reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(transferSegment) << 4);
    if (v.bytes) {
        block = reinterpret_cast<unsigned char*>(linear(s.es, offset, v.bytes));
        if (!block)
            fail(1, "general protection fault: int 10h AX=%04X with a block at %04X:%08X", r.w.ax,
                 s.es, offset);
        std::memcpy(transfer, block, v.bytes);
        call.es = transferSegment;
        if (v.at_edx)
            call.edx = 0;
        else
            call.edi = 0;
    }
    fromProtectedMode = true;
    callService(kVideoVector, call);
    fromProtectedMode = false;
    if (v.bytes) {
        std::memcpy(block, transfer, v.bytes);
        if (v.at_edx)
            call.edx = r.x.edx;
        else
            call.edi = r.x.edi;
    }
    r.x.eax = call.eax;
    r.x.ebx = call.ebx;
    r.x.ecx = call.ecx;
    r.x.edx = call.edx;
    r.x.esi = call.esi;
    r.x.edi = call.edi;
    r.x.cflag = call.flags & kCarry;
}

} // namespace

void init() {
    *mcbAt(kArenaFirstSegment) =
        Mcb{'Z', 0, static_cast<std::uint16_t>(kArenaEndSegment - kArenaFirstSegment - 1), {}, {}};
    descriptors[kCodeSelector >> 3] = {true, 0, 0xFFFFFFFF, 0};
    descriptors[kDataSelector >> 3] = {true, 0, 0xFFFFFFFF, 0};
    transferSegment = allocateBlock(kTransferParagraphs, kHostOwner);
}

void set_protected_mode_service(unsigned vector, ProtectedModeService service) {
    protectedModeServices[vector & 0xFF] = service;
}

void set_real_mode_service(unsigned vector, RealModeService service) {
    services[vector & 0xFF] = service;
}

bool protected_mode_call() {
    return fromProtectedMode;
}

bool selector_base(std::uint16_t selector, std::uint32_t* base, std::uint32_t* limit) {
    const Descriptor* d = descriptorOf(selector);
    if (!d) return false;
    *base = d->base;
    *limit = d->limit;
    return true;
}

std::uint32_t largest_free_paragraphs() {
    return arenaIntact() ? largestFree() : 0;
}

int interrupt(int vector, const REGS* in, REGS* out, SREGS* sregs) {
    REGS r = *in;
    SREGS s;
    ::segread(&s);
    if (sregs) {
        s.ds = sregs->ds;
        s.es = sregs->es;
        s.fs = sregs->fs;
        s.gs = sregs->gs;
    }
    {
        // A service runs as one step of the machine: no interrupt sees a device half-changed.
        cpu::IrqGuard guard;
        switch (static_cast<unsigned>(vector) & 0xFF) {
        case kDpmiVector:
            dpmiCall(r, s);
            break;
        case kVideoVector:
            videoCall(r, s);
            break;
        default:
            if (pc::dpmi::ProtectedModeService service = protectedModeServices[vector & 0xFF])
                service(r, s);
            else
                r.x.cflag = 1;
            break;
        }
    }
    *out = r;
    if (sregs) *sregs = s;
    return static_cast<int>(r.x.eax);
}

} // namespace pc::dpmi

void segread(SREGS* sregs) {
    *sregs = SREGS{pc::dpmi::kDataSelector,
                   pc::dpmi::kCodeSelector,
                   pc::dpmi::kDataSelector,
                   pc::dpmi::kDataSelector,
                   0,
                   0};
}
