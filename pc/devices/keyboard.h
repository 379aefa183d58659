// The keyboard controller: scan codes (set 1) from the host keyboard wait here and are presented
// one at a time on port 60h, each raising IRQ 1; port 61h takes the acknowledge.
#pragma once

#include <cstddef>

namespace pc::keyboard {

void init();

// From any thread: queue scan-code bytes as the keyboard sends them. False when the
// controller's queue is full and the bytes were dropped.
bool send(const unsigned char* codes, std::size_t count);

// True while a byte waits in the queue or in the output buffer (main thread).
bool input_pending();
// True while bytes wait in the queue (any thread).
bool queue_empty();

// The program is blocked waiting for a key with nothing left to read (what a key script's
// `ready` waits for); the controller clears it when it presents the next byte (any thread).
void set_program_waiting(bool waiting);
bool program_waiting();

} // namespace pc::keyboard
