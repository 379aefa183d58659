// The multiplex interrupt's release-time-slice call of a polling program (_dos_idle), and the key
// wait of a program whose own keyboard handler counts the keys (_dos_keywait).
#pragma once

namespace pc::idle {

void release_slice();
// new_wait: the program starts a wait (a snapshot is taken then); false: one it was in goes on.
void key_wait(bool new_wait);

} // namespace pc::idle
