// Key scripts from any text. A refused one is one line that names the first bad token by its
// number and as it was typed, every token before it good; an accepted one has every token good
// on its own too, and is typed: the scan codes the machine's keyboard controller delivers to a
// program's handler must be exactly those a small model keyboard gives for the script's tokens.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pc/base/clock.h"
#include "pc/boot/boot.h"
#include "pc/devices/keyboard.h"
#include "pc/dos.h"
#include "pc/host/keys.h"
#include "pc/host/keyscript.h"

namespace {

void Check(bool condition, const char* what, const std::string& why) {
    if (!condition) {
        std::fprintf(stderr, "key_script: %s (%s)\n", what, why.c_str());
        std::abort();
    }
}

std::vector<std::string> Tokens(const std::string& script) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : script + " ") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    return tokens;
}

bool Good(const std::string& script) {
    char why[192];
    return pc::keyscript::check(script.c_str(), why, sizeof why);
}

void CheckRefusal(const std::vector<std::string>& tokens, const std::string& line) {
    Check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
          "a refusal of more than one line", line);
    int number = 0;
    Check(std::sscanf(line.c_str(), "KIVPC_KEYS: token %d '", &number) == 1,
          "a refusal that names no token", line);
    Check(number >= 1 && number <= static_cast<int>(tokens.size()), "a token number out of range",
          line);
    for (int i = 0; i < number - 1; ++i)
        Check(Good(tokens[static_cast<std::size_t>(i)]), "a good token came before the one named",
              line);
    Check(!Good(tokens[static_cast<std::size_t>(number - 1)]), "the token named is good", line);
}

// The model keyboard: the bytes each token of a good script sends, on its own reading of the
// tokens (a PC keyboard's make and break codes, its typematic repeat after 500 ms every 33 ms).
using Bytes = std::vector<unsigned>;

pc::keys::Key KeyOf(const std::string& name) {
    pc::keys::Key key;
    Check(pc::keys::lookup(name.data(), name.size(), &key), "a good script names no key", name);
    return key;
}

void Transition(Bytes* out, const std::string& name, bool released) {
    pc::keys::Key key = KeyOf(name);
    if (key.extended) out->push_back(0xE0);
    out->push_back(key.code | (released ? 0x80u : 0u));
}

std::string After(const std::string& token, std::size_t prefix) {
    return token.substr(prefix);
}

void Model(const std::string& token, Bytes* out) {
    if (token == "ready" || token.rfind("wait:", 0) == 0) return;
    // The mouse's steps send the keyboard nothing.
    if (token.rfind("mouse", 0) == 0 || token.rfind("click:", 0) == 0) return;
    if (token.rfind("raw:", 0) == 0) {
        for (std::size_t at = 4; at <= token.size();) {
            std::size_t comma = token.find(',', at);
            std::size_t end = comma == std::string::npos ? token.size() : comma;
            out->push_back(
                static_cast<unsigned>(std::stoul(token.substr(at, end - at), nullptr, 16)));
            at = end + 1;
        }
        return;
    }
    if (token.rfind("down:", 0) == 0) return Transition(out, After(token, 5), false);
    if (token.rfind("up:", 0) == 0) return Transition(out, After(token, 3), true);
    if (token.rfind("hold:", 0) == 0) {
        std::size_t colon = token.find(':', 5);
        const std::string name = token.substr(5, colon - 5);
        const unsigned long ms = std::stoul(token.substr(colon + 1));
        Transition(out, name, false);
        for (unsigned long repeat = 500; repeat < ms; repeat += 33)
            Transition(out, name, false);
        Transition(out, name, true);
        return;
    }
    std::vector<std::string> chord;
    for (std::size_t at = 0; at <= token.size();) {
        std::size_t plus = token.find('+', at);
        std::size_t end = plus == std::string::npos ? token.size() : plus;
        chord.push_back(token.substr(at, end - at));
        at = end + 1;
    }
    for (const std::string& name : chord)
        Transition(out, name, false);
    Transition(out, chord.back(), true);
    for (std::size_t i = chord.size() - 1; i-- > 0;)
        Transition(out, chord[i], true);
}

// More than the controller's queue holds between two looks of the program: it would drop them,
// as a real one does, so such a script is not typed here.
constexpr std::size_t kMostBytes = 200;

// The machine's clock, moved on by the typing alone.
class StillClock final : public pc::clock::Source {
public:
    std::int64_t now_ns() override { return now; }
    std::int64_t realtime_ns() override { return now; }
    void sleep_until_ns(std::int64_t deadline_ns) override {
        if (deadline_ns > now) now = deadline_ns;
    }
    void pause_until_ns(std::int64_t deadline_ns, const sigset_t&) override {
        sleep_until_ns(deadline_ns);
    }
    void set_alarm(std::int64_t) override {}
    std::int64_t now = 1'000 * pc::clock::kNsPerSecond;
};
StillClock* machineClock = nullptr;

Bytes delivered;
void KeyboardHandler() {
    delivered.push_back(inp(0x60));
    outp(0x20, 0x20);
}

// Hands every transition given to the controller and lets the handler take each byte, a
// byte's time on the keyboard's line apart. Whether any byte came.
bool Deliver() {
    pc::keys::flush();
    const std::size_t before = delivered.size();
    while (pc::keyboard::input_pending()) {
        machineClock->now += pc::clock::kNsPerMs;
        kbhit();
    }
    return delivered.size() != before;
}

// Types the script as the machine's host keyboard does, with the script's time passing at once
// and the program waiting for a key whenever the script waits for it.
void Type(const std::string& script) {
    pc::keyscript::start(script.c_str());
    std::int64_t now = pc::clock::monotonic_ns();
    bool idle = false;
    for (;;) {
        const std::int64_t next = pc::keyscript::advance(now);
        const bool typed = Deliver();
        if (next != pc::keys::kNever) {
            now = std::max(now, next);
            continue;
        }
        // With the program waiting and nothing on its way, only the end stops the script.
        if (idle && !typed) return;
        idle = !typed;
        pc::keyboard::set_program_waiting(true);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The terminal the fuzzer runs on is not the keyboard; the scripts typed here are.
    int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, STDIN_FILENO);
    unsetenv("KIVPC_KEYS");
    pc::boot();
    std::signal(SIGABRT, SIG_DFL); // left to libFuzzer, which keeps the failing input
    machineClock = new StillClock;
    pc::clock::set_source(machineClock);
    _dos_setvect(9, KeyboardHandler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string script(reinterpret_cast<const char*>(data),
                             strnlen(reinterpret_cast<const char*>(data), size));
    const std::vector<std::string> tokens = Tokens(script);
    char why[192] = "";
    if (!pc::keyscript::check(script.c_str(), why, sizeof why)) {
        CheckRefusal(tokens, why);
        return 0;
    }
    Bytes expected;
    for (const std::string& t : tokens) {
        Check(Good(t), "a good script with a bad token", t);
        Model(t, &expected);
        if (expected.size() > kMostBytes) return 0;
    }
    delivered.clear();
    Type(script);
    std::string shown;
    for (unsigned b : delivered) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X ", b);
        shown += text;
    }
    Check(delivered == expected, "the controller delivered other codes than the model's", shown);
    return 0;
}
