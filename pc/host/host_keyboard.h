// Where the machine's keystrokes come from on the host: a key script, the terminal, or (with a
// display) the monitor's window. Each source turns host input into presses and releases.
//
// No host thread reads or types: the script and the terminal run in the keyboard's interrupt on
// the program's own thread. The terminal's input and the sources' deadlines raise one signal
// there (SIGIO), which rings the keyboard's IRQ; its handler reads what came and types what is
// due, then sets the alarm for the next deadline.
#pragma once

namespace pc::host_keyboard {

// At boot, on the program's thread: the key script, when one is set, starts typing.
void boot();
// At the program's first use of the keyboard (getch, kbhit, or hooking the keyboard
// interrupt): the terminal, when standard input is one.
void start();

// False once no source can send any more keys.
bool may_deliver();
// Why no key can come, for the message of a wait that would never end.
const char* why_silent();

// Another source types beside the terminal (the monitor's window).
void add_source();

// A source says it is done (script at its end, standard input closed).
void source_ended(const char* why);

// Input on `fd` rings the keyboard's IRQ on the program's thread (signal-driven I/O), and a read
// of it never waits (it fails with EAGAIN when nothing came). False when the descriptor cannot
// do it.
bool signal_on_input(int fd);

} // namespace pc::host_keyboard
