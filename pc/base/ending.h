// How the program ends: a fault of the machine's own as one line and a status, and the things
// that must be put back however it ends (the terminal's mode above all).
#pragma once

namespace pc {

// Prints "kivpc: <message>" as one line on standard error and ends the program with `status`.
[[noreturn]] void fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Adds a function that puts something of the host back; each runs, once, whenever the program
// ends through the machine (fail, a fault, exit). They must be async-signal-safe.
void add_restorer(void (*restore)());
void run_restorers();

// True once the program has begun to end: host threads stop sending.
bool shutting_down();
void begin_shutdown();

// Starts a host helper thread with every signal blocked, so that interrupts and the terminal's
// signals reach only the program's own thread. Ends the program if the thread cannot start.
void start_thread(void* (*body)(void*), void* argument);

// Exit status of a program that waits for a key that can never come.
constexpr int kExitNoMoreKeys = 3;

} // namespace pc
