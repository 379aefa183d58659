// The machine's host in the browser. No signal can break into the program there: the machine
// looks for what arrived (the clock's deadline, the page's keys and mouse) at its safe points,
// the moments the program touches it (a port, the interrupt flag, an idle wait, a key wait, a
// BIOS or DOS call), and delivers the interrupts then. A program waiting for an interrupt sleeps
// on a futex that the page's events and the clock's deadline end.
#pragma once

namespace pc::web_host {

// At boot, on the program's thread (the worker): the machine's clock becomes the browser's.
void boot();
bool booted();

// At a safe point, on the program's thread: what arrived is delivered.
void safe_point();
unsigned safe_points(); // how many there were, for the page's watch on a stalled program

// From the page's thread: something arrived for the machine; a wait ends.
void wake();

} // namespace pc::web_host
