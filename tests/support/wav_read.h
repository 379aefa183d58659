// Reads what the machine's sound recording (KIVPC_SOUND) wrote, and measures it from its
// samples: where a sound is, and its frequency from its rising zero crossings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pc/monitor/sound.h"
#include "support/subprocess.h"

namespace kivtest {

struct Wav {
    bool ok = false;
    std::string problem;
    pc::sound::WavHeader header;
    std::vector<std::int16_t> samples;

    double seconds(std::size_t count) const {
        return static_cast<double>(count) / header.sample_rate;
    }
    // The stretches where the speaker moves: runs of samples that are not 0, split where it
    // is silent for more than `gap` samples. A level held longer than `steady` samples (the
    // speaker turned on with a steady level: a click, no tone) counts as silent too.
    struct Run {
        std::size_t first = 0, end = 0; // samples [first, end)
        std::size_t rising = 0;         // rising zero crossings inside
    };
    std::vector<Run> sounds(std::size_t gap = 1, std::size_t steady = SIZE_MAX) const {
        std::vector<bool> quietAt(samples.size());
        for (std::size_t i = 0, j = 0; i < samples.size(); i = j) {
            for (j = i + 1; j < samples.size() && samples[j] == samples[i];)
                ++j;
            if (samples[i] == 0 || j - i > steady)
                for (std::size_t k = i; k < j; ++k)
                    quietAt[k] = true;
        }
        std::vector<Run> runs;
        std::size_t quiet = gap + 1;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (quietAt[i]) {
                ++quiet;
                continue;
            }
            if (quiet > gap) runs.push_back({i, i + 1, 0});
            quiet = 0;
            runs.back().end = i + 1;
            if (i > 0 && samples[i - 1] < 0 && samples[i] > 0) ++runs.back().rising;
        }
        return runs;
    }
    // A run's frequency from its rising crossings over its length.
    double frequency_hz(const Run& run) const { return run.rising / seconds(run.end - run.first); }
};

inline Wav read_wav(const std::string& path) {
    Wav wav;
    std::string bytes = read_file(path);
    if (bytes.size() < sizeof wav.header) {
        wav.problem = "shorter than its header: " + std::to_string(bytes.size()) + " bytes";
        return wav;
    }
    std::memcpy(&wav.header, bytes.data(), sizeof wav.header);
    const pc::sound::WavHeader& h = wav.header;
    if (std::memcmp(h.riff, "RIFF", 4) || std::memcmp(h.wave, "WAVE", 4) ||
        std::memcmp(h.data, "data", 4) || h.format != 1 || h.channels != 1 ||
        h.bits_per_sample != 16) {
        wav.problem = "not a 16-bit mono PCM WAV";
        return wav;
    }
    if (h.data_bytes != bytes.size() - sizeof h || h.riff_bytes != bytes.size() - 8) {
        wav.problem = "its sizes say otherwise than its length";
        return wav;
    }
    wav.samples.resize(h.data_bytes / 2);
    std::memcpy(wav.samples.data(), bytes.data() + sizeof h, wav.samples.size() * 2);
    wav.ok = true;
    return wav;
}

} // namespace kivtest
