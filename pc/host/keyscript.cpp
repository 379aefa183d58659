#include "pc/host/keyscript.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/mouse.h"
#include "pc/host/host_keyboard.h"
#include "pc/host/keys.h"

namespace pc::keyscript {
namespace {

constexpr int kMaxChord = 4;
constexpr int kMaxRaw = 16;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kTypematicDelay_ns = 500 * kNsPerMs;
constexpr std::int64_t kTypematicPeriod_ns = 33 * kNsPerMs;
constexpr std::int64_t kClickHold_ns = 40 * kNsPerMs; // as long as a key's tap
constexpr unsigned kMaxCoordinate = 32767;

enum class Kind { tap, down, up, hold, raw, wait, ready, move, press, release, click };

struct Step {
    Kind kind = Kind::tap;
    keys::Key chord[kMaxChord] = {}; // tap: all but the last are held around the last
    int keys = 0;
    unsigned char raw[kMaxRaw] = {};
    int raw_count = 0;
    unsigned ms = 0;
    std::int32_t x = 0, y = 0; // move: where to
    std::uint8_t button = 0;   // press, release, click: its bit
};

// The script lives in host memory for the whole run: it may type after the engine's heap is gone.
Step* steps = nullptr;
int stepCount = 0;

// Where the typing stands: the step, and for a held key, when it repeats and comes up.
struct Cursor {
    int step = 0;
    bool holding = false;
    std::int64_t resume_ns = 0; // the step waits until then
    std::int64_t repeat_ns = 0;
    std::int64_t release_ns = 0;
    bool ended = false;
    bool for_program = false; // the step waits for the program, not for a time
};
constinit Cursor cursor;
constinit mouse::Report pointer; // where the script's mouse is and what it holds

struct Token {
    const char* text;
    std::size_t length;
    int number;
};

// The first thing wrong with the script, as the one line that ends the program; parsing goes
// on to the end with harmless stand-ins, so that checking a script never stops half-way.
struct Problem {
    char* text = nullptr;
    std::size_t size = 0;
    bool found = false;
};
Problem problem;

void reject(const Token& token, const char* what) {
    if (problem.found) return;
    problem.found = true;
    // The token as typed, its control bytes (never a break: breaks part tokens) as \xHH.
    char shown[96];
    std::size_t n = 0;
    for (std::size_t i = 0; i < token.length && n + 5 < sizeof shown; ++i) {
        const auto byte = static_cast<unsigned char>(token.text[i]);
        if (byte < 0x20 || byte == 0x7F)
            n += static_cast<std::size_t>(
                std::snprintf(shown + n, sizeof shown - n, "\\x%02X", byte));
        else
            shown[n++] = token.text[i];
    }
    shown[n] = '\0';
    std::snprintf(problem.text, problem.size, "KIVPC_KEYS: token %d '%s': %s", token.number, shown,
                  what);
}

keys::Key keyNamed(const Token& token, const char* name, std::size_t length) {
    keys::Key key;
    if (!keys::lookup(name, length, &key)) reject(token, "unknown key name");
    return key; // a rejected name stands as key 0, which the script never types
}

unsigned milliseconds(const Token& token, const char* digits, std::size_t length) {
    bool number = length > 0 && length <= 7;
    for (std::size_t i = 0; number && i < length; ++i)
        number = digits[i] >= '0' && digits[i] <= '9';
    if (!number) {
        reject(token, "expected a number of milliseconds");
        return 0;
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < length; ++i)
        value = value * 10 + static_cast<unsigned>(digits[i] - '0');
    return value;
}

// A prefix alone ("raw:") is that token with its part missing, not a key name.
bool startsWith(const Token& token, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return token.length >= n && std::strncmp(token.text, prefix, n) == 0;
}

std::uint8_t buttonNamed(const Token& token, const char* name, std::size_t length) {
    struct Named {
        const char* name;
        std::uint8_t bit;
    };
    for (Named n : {Named{"left", mouse::kLeft}, Named{"right", mouse::kRight},
                    Named{"middle", mouse::kMiddle}})
        if (std::strlen(n.name) == length && std::strncmp(name, n.name, length) == 0) return n.bit;
    reject(token, "expected a mouse button: left, right or middle");
    return 0;
}

// A coordinate of mouse:X,Y: a decimal number up to 32767.
std::int32_t coordinate(const Token& token, const char* digits, std::size_t length) {
    bool number = length > 0 && length <= 5;
    std::int32_t value = 0;
    for (std::size_t i = 0; number && i < length; ++i) {
        number = digits[i] >= '0' && digits[i] <= '9';
        value = value * 10 + (digits[i] - '0');
    }
    if (!number || value > static_cast<std::int32_t>(kMaxCoordinate)) {
        reject(token, "expected mouse:X,Y with X and Y from 0 to 32767");
        return 0;
    }
    return value;
}

void parseMove(const Token& token, Step* step) {
    const char* p = token.text + 6;
    const char* end = token.text + token.length;
    const char* comma =
        static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
    if (!comma) return reject(token, "expected mouse:X,Y with X and Y from 0 to 32767");
    step->x = coordinate(token, p, static_cast<std::size_t>(comma - p));
    step->y = coordinate(token, comma + 1, static_cast<std::size_t>(end - comma - 1));
}

void parseButton(const Token& token, Kind kind, std::size_t prefix, Step* step) {
    step->kind = kind;
    step->button = buttonNamed(token, token.text + prefix, token.length - prefix);
}

void parseRaw(const Token& token, Step* step) {
    const char* p = token.text + 4;
    const char* end = token.text + token.length;
    while (p < end) {
        const char* comma =
            static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        const char* stop = comma ? comma : end;
        if (stop - p < 1 || stop - p > 2 || step->raw_count == kMaxRaw)
            return reject(token, "expected hex bytes like E0,48");
        unsigned value = 0;
        for (const char* c = p; c < stop; ++c) {
            int digit = (*c >= '0' && *c <= '9')   ? *c - '0'
                        : (*c >= 'a' && *c <= 'f') ? *c - 'a' + 10
                        : (*c >= 'A' && *c <= 'F') ? *c - 'A' + 10
                                                   : -1;
            if (digit < 0) return reject(token, "expected hex bytes like E0,48");
            value = value * 16 + static_cast<unsigned>(digit);
        }
        step->raw[step->raw_count++] = static_cast<unsigned char>(value);
        if (comma && comma + 1 == end) return reject(token, "expected hex bytes like E0,48");
        p = comma ? comma + 1 : end;
    }
    if (step->raw_count == 0) reject(token, "expected hex bytes like E0,48");
}

Step parse(const Token& token) {
    Step step;
    const char* end = token.text + token.length;
    if (token.length == 5 && std::strncmp(token.text, "ready", 5) == 0) {
        step.kind = Kind::ready;
    } else if (startsWith(token, "wait:")) {
        step.kind = Kind::wait;
        step.ms = milliseconds(token, token.text + 5, token.length - 5);
    } else if (startsWith(token, "mouse:")) {
        step.kind = Kind::move;
        parseMove(token, &step);
    } else if (startsWith(token, "mousedown:")) {
        parseButton(token, Kind::press, 10, &step);
    } else if (startsWith(token, "mouseup:")) {
        parseButton(token, Kind::release, 8, &step);
    } else if (startsWith(token, "click:")) {
        parseButton(token, Kind::click, 6, &step);
    } else if (startsWith(token, "raw:")) {
        step.kind = Kind::raw;
        parseRaw(token, &step);
    } else if (startsWith(token, "down:") || startsWith(token, "up:")) {
        step.kind = token.text[0] == 'd' ? Kind::down : Kind::up;
        const char* name = token.text + (step.kind == Kind::down ? 5 : 3);
        step.chord[0] = keyNamed(token, name, static_cast<std::size_t>(end - name));
        step.keys = 1;
    } else if (startsWith(token, "hold:")) {
        step.kind = Kind::hold;
        const char* name = token.text + 5;
        const char* colon =
            static_cast<const char*>(std::memchr(name, ':', static_cast<std::size_t>(end - name)));
        if (!colon) {
            reject(token, "expected hold:NAME:MS");
            return step;
        }
        step.chord[0] = keyNamed(token, name, static_cast<std::size_t>(colon - name));
        step.keys = 1;
        step.ms = milliseconds(token, colon + 1, static_cast<std::size_t>(end - colon - 1));
    } else {
        // Every '+' joins two names: one at either end is a name missing.
        for (const char* p = token.text;;) {
            const char* plus =
                static_cast<const char*>(std::memchr(p, '+', static_cast<std::size_t>(end - p)));
            const char* stop = plus ? plus : end;
            if (step.keys == kMaxChord) {
                reject(token, "too many keys held at once");
                break;
            }
            step.chord[step.keys++] = keyNamed(token, p, static_cast<std::size_t>(stop - p));
            if (!plus) break;
            p = plus + 1;
        }
    }
    return step;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Room for every step of the script: each token takes at least two bytes, its last one aside.
Step* stepsFor(const char* script) {
    Step* room = static_cast<Step*>(std::calloc(std::strlen(script) / 2 + 1, sizeof(Step)));
    if (!room) fail(1, "KIVPC_KEYS: no memory for the key script");
    return room;
}

// False, with the one line saying what is wrong in `why`, when the script has a bad token.
bool parseAll(const char* script, Step* into, int* count, char* why, std::size_t why_size) {
    problem = Problem{why, why_size, false};
    int number = 0;
    *count = 0;
    for (const char* p = script; *p;) {
        while (isSpace(*p))
            ++p;
        const char* start = p;
        while (*p && !isSpace(*p))
            ++p;
        if (p > start)
            into[(*count)++] = parse(Token{start, static_cast<std::size_t>(p - start), ++number});
    }
    return !problem.found;
}

bool programReady() {
    return keyboard::program_waiting() && keyboard::queue_empty() && !keys::typing();
}

// A held key: down at once, again at the keyboard's typematic rate after its delay, up at the
// end. True when the step is done; else it waits for cursor.resume_ns.
bool holdKey(const Step& step, std::int64_t now) {
    if (!cursor.holding) {
        std::int64_t start = keys::typed_by(now);
        keys::press(step.chord[0]);
        cursor.holding = true;
        cursor.repeat_ns = start + kTypematicDelay_ns;
        cursor.release_ns = start + static_cast<std::int64_t>(step.ms) * kNsPerMs;
    } else if (now >= cursor.release_ns) {
        keys::release(step.chord[0]);
        cursor.holding = false;
        return true;
    } else if (now >= cursor.repeat_ns) {
        keys::press(step.chord[0]); // auto-repeat sends the make code again
        cursor.repeat_ns += kTypematicPeriod_ns;
    }
    cursor.resume_ns = std::min(cursor.repeat_ns, cursor.release_ns);
    return false;
}

void sendPointer(std::uint8_t buttons) {
    pointer.buttons = buttons;
    mouse::send(pointer);
}

// A mouse step: after the keys before it are typed, once the program's mouse driver listens (a
// mouse moved before then would be lost), or once the program waits for a key: it will never
// listen then, and the script must not wait for it while it waits for the script. True when
// it is done.
bool runMouse(const Step& step, std::int64_t now) {
    if (!cursor.holding) {
        // The keys before it are sent first (they go out as the pump runs after the script).
        if (keys::typing() || keys::typed_by(now) > now) {
            cursor.resume_ns = keys::typed_by(now);
            return false;
        }
        if (!mouse::reporting() && !programReady()) {
            cursor.for_program = true;
            return false;
        }
    }
    switch (step.kind) {
    case Kind::move:
        pointer.x = step.x;
        pointer.y = step.y;
        sendPointer(pointer.buttons);
        return true;
    case Kind::press:
        sendPointer(pointer.buttons | step.button);
        return true;
    case Kind::release:
        sendPointer(pointer.buttons & static_cast<std::uint8_t>(~step.button));
        return true;
    default: // a click: down, and a finger's while later up
        if (!cursor.holding) {
            sendPointer(pointer.buttons | step.button);
            cursor.holding = true;
            cursor.resume_ns = now + kClickHold_ns;
            return false;
        }
        cursor.holding = false;
        sendPointer(pointer.buttons & static_cast<std::uint8_t>(~step.button));
        return true;
    }
}

// A key waits until the program's mouse driver has taken the mouse's reports before it (the
// keyboard's IRQ would otherwise overtake them), unless the program waits for a key.
bool keyMayGo() {
    if (!mouse::waiting() || programReady()) return true;
    cursor.for_program = true;
    return false;
}

// Runs one step as far as it goes now: true when it is done.
bool run(const Step& step, std::int64_t now) {
    cursor.for_program = false;
    bool key = step.kind == Kind::tap || step.kind == Kind::down || step.kind == Kind::up ||
               step.kind == Kind::raw || (step.kind == Kind::hold && !cursor.holding);
    if (key && !keyMayGo()) return false;
    switch (step.kind) {
    case Kind::tap:
        for (int i = 0; i < step.keys - 1; ++i)
            keys::press(step.chord[i]);
        keys::tap(step.chord[step.keys - 1]);
        for (int i = step.keys - 2; i >= 0; --i)
            keys::release(step.chord[i]);
        return true;
    case Kind::down:
        keys::press(step.chord[0]);
        return true;
    case Kind::up:
        keys::release(step.chord[0]);
        return true;
    case Kind::hold:
        return holdKey(step, now);
    case Kind::raw:
        keys::send_bytes(step.raw, static_cast<std::size_t>(step.raw_count));
        return true;
    case Kind::wait: // from when the keys before it are typed
        cursor.resume_ns = keys::typed_by(now) + static_cast<std::int64_t>(step.ms) * kNsPerMs;
        return true;
    case Kind::ready:
        cursor.for_program = true;
        return programReady();
    case Kind::move:
    case Kind::press:
    case Kind::release:
    case Kind::click:
        return runMouse(step, now);
    }
    return true;
}

} // namespace

std::int64_t advance(std::int64_t now) {
    while (cursor.step < stepCount) {
        if (now < cursor.resume_ns) return cursor.resume_ns;
        const Step& step = steps[cursor.step];
        if (!run(step, now)) return cursor.for_program ? keys::kNever : cursor.resume_ns;
        ++cursor.step;
    }
    // The last keys may still be on their way; input_pending says so to a wait meanwhile.
    if (!cursor.ended) {
        cursor.ended = true;
        host_keyboard::source_ended("the key script (KIVPC_KEYS) has ended");
    }
    return keys::kNever;
}

bool check(const char* script, char* why, std::size_t why_size) {
    Step* trial = stepsFor(script);
    int count = 0;
    const bool good = parseAll(script, trial, &count, why, why_size);
    std::free(trial);
    return good;
}

void start(const char* script) {
    std::free(steps); // a script before it, typed or not, is done with
    steps = stepsFor(script);
    cursor = Cursor{};
    char why[192];
    if (!parseAll(script, steps, &stepCount, why, sizeof why)) fail(1, "%s", why);
}

} // namespace pc::keyscript
