// The DOS run time's heap over extended memory: first fit with boundary tags.
#pragma once

#include <cstddef>

namespace pc::dosheap {

// Takes over [base, base + size); any earlier contents are forgotten.
void init(unsigned char* base, std::size_t size);

void* allocate(std::size_t size); // null when no free piece is large enough
void release(void* block);        // null and foreign pointers are ignored

std::size_t largest_free();
std::size_t total_free();

} // namespace pc::dosheap
