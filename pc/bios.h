// The BIOS: its keyboard interrupt (vector 9) turns scan codes into the keyboard buffer that
// kbhit and getch read; the shift state lives in its data area.
#pragma once

namespace pc::bios {

void init();

// The BIOS keyboard-interrupt handler, as vector 9 holds it at start-up.
void keyboard_interrupt();

// Number of keys in the keyboard buffer.
int keys_waiting();

} // namespace pc::bios

namespace pc::bios {
int read_key();   // getch
bool key_ready(); // kbhit
} // namespace pc::bios
