#include "pc/devices/ports.h"

#include "pc/base/ending.h"
#include "pc/devices/cpu.h"

namespace pc::ports {
namespace {

constexpr unsigned kPortCount = 0x400; // the ISA decodes ten address lines

struct Port {
    const char* owner = nullptr;
    Reader reader = nullptr;
    Writer writer = nullptr;
};
Port table[kPortCount];

Port& at(unsigned port) {
    return table[port % kPortCount];
}

} // namespace

void claim(unsigned port, const char* owner, Reader reader, Writer writer) {
    Port& p = at(port);
    if (p.owner)
        fail(1, "port %03Xh is claimed twice: by the %s and by the %s", port % kPortCount, p.owner,
             owner);
    p = {owner, reader, writer};
}

void release(unsigned port) {
    at(port) = {};
}

const char* owner(unsigned port) {
    return at(port).owner;
}

unsigned read(unsigned port) {
    const Port& p = at(port);
    if (!p.reader) return 0xFF;
    cpu::IrqGuard guard;
    return p.reader() & 0xFF;
}

void write(unsigned port, unsigned value) {
    const Port& p = at(port);
    if (!p.writer) return;
    cpu::IrqGuard guard;
    p.writer(value & 0xFF);
}

} // namespace pc::ports
