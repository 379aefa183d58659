// The browser's page and the machine: the page's script calls the link's functions (the
// kivweb_ ones, in page_link.cpp) on its own thread; what they hand the machine waits here
// until the program's thread takes it.
#pragma once

namespace pc::page_link {

// On the program's thread (the page backend's event): the page's latest mouse goes to the
// machine's mouse, and the speaker's tone now is published for the page to play.
void exchange();

} // namespace pc::page_link
