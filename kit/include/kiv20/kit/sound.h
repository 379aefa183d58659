// Sound through the PC speaker: tones, silences and tunes, queued and played from the timer
// interrupt, so the game runs on while they sound.
//
// A tune is a note string in the old music-macro style, letters case-blind, spaces ignored:
//   A..G     a note, with # or + for sharp and - for flat, then its length (1 whole, 2 half,
//            4 quarter, ... 64) and dots (each adds half of what the last added)
//   P or R   a pause, with a length and dots as a note has
//   O0..O6   the octave (O4 holds middle C and A = 440 Hz); < and > go one down or up
//   L1..L64  the length of notes and pauses written without one (L4 at first)
//   T32..T255  quarter notes a minute (T120 at first)
//   MN, ML, MS  notes sound 7/8 of their length (normal, at first), all of it (legato) or 3/4
//            (staccato), and are silent for the rest
// For example "T120 O4 C8 D8 E4" plays C and D as eighths and E as a quarter.
#pragma once

#include <kiv20/ttimer.h>

namespace kit {

// One step of what the speaker plays: a tone of `hz` (0: silence) for `ms` milliseconds.
struct SoundStep {
    dword hz = 0;
    dword ms = 0;
};

// Reads a tune into the steps it plays (each note a tone and its silent rest, when it has one)
// and answers how many, at most `capacity`; false when the tune is wrong or does not fit, with
// the position of the first character that could not be read in `*error_at` (may be null).
bool ParseTune(const char* tune, SoundStep* steps, dword capacity, dword* count, dword* error_at);

// The speaker's player: hooks the timer interrupt in front of the handler in the vector, which
// it calls on each interrupt (so the timer driver's timers and the time of day run on). Make it
// after the timer driver (TheTimer) and delete it before: made before, it runs behind the
// driver at the BIOS's 18.2 interrupts a second, as it does without a driver. Steps start and end
// at the first interrupt at or after their time, their times counted from the first without
// drifting. One player at a time.
class TSound {
public:
    static constexpr dword kCapacity = 256; // steps waiting
    static constexpr dword kMinHz = 19;     // the slowest the timer's channel 2 can sound
    static constexpr dword kMaxHz = 20000;

    TSound();
    ~TSound(); // silence, and the vector as it was
    TSound(const TSound&) = delete;
    TSound& operator=(const TSound&) = delete;

    bool Installed() const { return installed; } // false: a second player

    // Queue a tone (kMinHz to kMaxHz), a silence, or a tune; false when it does not fit in what
    // is left of the queue, or is wrong, and then nothing is queued.
    bool Tone(dword hz, dword ms);
    bool Silence(dword ms);
    bool Play(const char* tune);

    bool Playing() const;  // a step sounds or waits
    dword Waiting() const; // steps queued, the one sounding included
    void Stop();           // silence at once, the queue emptied

private:
    bool Queue(const SoundStep* steps, dword count);
    bool installed = false;
    InterruptHandler chained = nullptr;
};

// The player's handler, as it stands in vector 8 while a player is installed.
void Sound_Isr();

} // namespace kit
