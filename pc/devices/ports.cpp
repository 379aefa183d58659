#include "pc/devices/ports.h"

#include "pc/base/boot.h"
#include "pc/devices/cpu.h"
#include "pc/dos.h"

namespace pc::ports {
namespace {

constexpr unsigned kPortCount = 0x400; // the ISA decodes ten address lines

struct Port {
    Reader reader = nullptr;
    Writer writer = nullptr;
};
Port table[kPortCount];

} // namespace

void install(unsigned port, Reader reader, Writer writer) {
    table[port % kPortCount] = {reader, writer};
}

} // namespace pc::ports

// An access is one bus cycle: no interrupt lands in the middle of a device's handler.
unsigned inp(unsigned port) {
    pc::boot();
    const pc::ports::Port& p = pc::ports::table[port % pc::ports::kPortCount];
    if (!p.reader) return 0xFF; // nothing answers: the bus floats high
    pc::cpu::IrqGuard guard;
    return p.reader() & 0xFF;
}

unsigned outp(unsigned port, unsigned value) {
    pc::boot();
    const pc::ports::Port& p = pc::ports::table[port % pc::ports::kPortCount];
    if (p.writer) {
        pc::cpu::IrqGuard guard;
        p.writer(value & 0xFF);
    }
    return value;
}
