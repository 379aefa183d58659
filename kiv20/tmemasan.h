// Marks bytes of the engine's heaps that a program must not touch (guard areas, what an object's
// block has beside it, released objects) for AddressSanitizer, so that it reports a touch with
// its own stacks. The engine finds ASan at run time: a program built with -fsanitize=address
// brings it, whether or not the engine was built so; any other program calls nothing.
#pragma once

#include <cstddef>

namespace kivasan {

void poison(const void* p, std::size_t size);
void unpoison(const void* p, std::size_t size);

} // namespace kivasan
