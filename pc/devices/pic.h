// The 8259 interrupt controller: request, in-service and mask registers, ports 20h and 21h.
// Every function runs on the main thread with IRQs masked.
#pragma once

namespace pc::pic {

// Claims ports 20h and 21h; reset() clears the request, in-service and mask registers;
// shutdown() gives the ports back.
void init();
void reset();
void shutdown();

void raise(int irq); // a device asserts its line
void lower(int irq); // and drops it again before the request was taken
int acknowledge();   // the next IRQ to run (now in service), or -1
void end_of_interrupt(int irq);
bool in_service(int irq);

// A device hook run when its IRQ's service ends (it may then present its next byte).
void set_end_of_service(int irq, void (*hook)());

} // namespace pc::pic
