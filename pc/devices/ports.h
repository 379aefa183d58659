// The I/O port space: each device installs the handlers of its own ports.
#pragma once

namespace pc::ports {

using Reader = unsigned (*)();
using Writer = void (*)(unsigned value);

void install(unsigned port, Reader reader, Writer writer);

} // namespace pc::ports
