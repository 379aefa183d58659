// The machine's settings from any values (the input's NUL-separated parts, in the order of
// kNames): either settings in their ranges, or one line that names a setting that was given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pc/base/settings.h"

namespace {

constexpr const char* kNames[] = {"KIVPC_RAM",  "KIVPC_DISPLAY",        "KIVPC_KEYS",
                                  "KIVPC_CARD", "KIVPC_SNAPSHOT_EVERY", "KIVPC_SNAPSHOT",
                                  "DISPLAY"};
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];
constexpr std::size_t kMaxRamMb = 2048;

std::string values[kCount];
bool given[kCount];

const char* Lookup(const char* name) {
    for (std::size_t i = 0; i < kCount; ++i)
        if (std::strcmp(name, kNames[i]) == 0) return given[i] ? values[i].c_str() : nullptr;
    return nullptr;
}

void Check(bool condition, const char* what, const char* why) {
    if (!condition) {
        std::fprintf(stderr, "settings: %s (%s)\n", what, why);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t from = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::size_t end = input.find('\0', from);
        given[i] = from <= input.size() && !(from == input.size() && end == std::string::npos);
        values[i] = given[i] ? input.substr(from, end == std::string::npos ? end : end - from) : "";
        from = end == std::string::npos ? input.size() + 1 : end + 1;
    }
    pc::Settings s;
    char why[256] = "";
    if (pc::parse_settings(Lookup, kMaxRamMb, &s, why, sizeof why)) {
        Check(s.ram_mb >= 1 && s.ram_mb <= kMaxRamMb, "the memory is out of range", why);
        Check(s.snapshot_every_frames <= 1'000'000, "snapshot interval out of range", why);
        Check(!given[0] || values[0].empty() ||
                  std::strtoul(values[0].c_str(), nullptr, 10) == s.ram_mb,
              "the memory is not the number given", why);
        Check(s.key_script == nullptr || s.key_script == values[2],
              "the key script is not the one given", why);
        return 0;
    }
    const std::string line = why;
    Check(!line.empty(), "a refusal without a message", why);
    Check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
          "a refusal of more than one line", why);
    bool named = false;
    for (std::size_t i = 0; i < kCount; ++i)
        named = named || (given[i] && !values[i].empty() && line.rfind(kNames[i], 0) == 0);
    Check(named, "the refusal does not begin with the setting that was given", why);
    return 0;
}
