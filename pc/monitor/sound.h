// The speaker's sound out of the machine: each change of its input is published in the card's
// shared page, where the window's program plays it, and, with KIVPC_SOUND set, recorded in a
// WAV file (16-bit mono PCM at speaker_wave::kSampleRate) from boot to the program's end,
// window or not: the sound's counterpart of a snapshot.
#pragma once

#include <cstdint>

namespace pc::sound {

// At boot (the monitor's start): listens to the speaker; KIVPC_SOUND starts its recording,
// ending the program with one line when the file cannot be made.
void start();
// At the program's end: the recording is finished.
void stop();

// A recording into `path` from the machine's time now (false, with errno, when the file
// cannot be made); what KIVPC_SOUND does at boot. Any recording before it is finished first.
bool record_to(const char* path);
// Ends the recording at the machine's time now and completes the file: false when a write
// failed (said in one line on standard error).
bool finish_recording();

// The WAV file's header, as the recording writes it and a reader finds it.
struct __attribute__((packed)) WavHeader {
    char riff[4] = {'R', 'I', 'F', 'F'};
    std::uint32_t riff_bytes = 36; // what follows this field
    char wave[4] = {'W', 'A', 'V', 'E'};
    char fmt[4] = {'f', 'm', 't', ' '};
    std::uint32_t fmt_bytes = 16;
    std::uint16_t format = 1; // PCM
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
    std::uint32_t byte_rate = 0;
    std::uint16_t block_align = 2;
    std::uint16_t bits_per_sample = 16;
    char data[4] = {'d', 'a', 't', 'a'};
    std::uint32_t data_bytes = 0;
};
static_assert(sizeof(WavHeader) == 44, "the canonical WAV header");

} // namespace pc::sound
