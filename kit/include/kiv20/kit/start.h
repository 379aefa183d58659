// A game's start-up: the engine's information messages (the video driver's VESA reports among
// them) go to DEBUG.LOG only, without the pause after each, so that a game's standard output
// holds what the game itself prints. Warnings and errors are still printed.
#pragma once

namespace kit {

// The first line of main, before the video driver is made.
void QuietStart();

} // namespace kit
