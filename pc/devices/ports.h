// The I/O port space: each device claims the ports it answers at its init and gives them back
// at its shutdown. A port has one owner: a second claim ends the program at boot, naming both.
#pragma once

namespace pc::ports {

using Reader = unsigned (*)();
using Writer = void (*)(unsigned value);

void claim(unsigned port, const char* owner, Reader reader, Writer writer);
void release(unsigned port);
const char* owner(unsigned port); // null while no device has claimed it

// One bus cycle each, with IRQs masked: no interrupt lands in the middle of a device's handler.
// A port nobody answers reads FFh (the bus floats high) and ignores writes.
unsigned read(unsigned port);
void write(unsigned port, unsigned value);

} // namespace pc::ports
