#include "pc/host/keys.h"

#include <cstring>

#include <algorithm>

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"
#include "pc/devices/keyboard.h"

namespace pc::keys {
namespace {

constexpr unsigned char kExtendedPrefix = 0xE0;
constexpr unsigned char kBreakBit = 0x80;
// A quick tap holds a key this long, as a finger does: a program that polls the key state
// (rather than reading every transition) still sees the key go down.
constexpr std::int64_t kTapHold_ns = 40 * 1'000'000;
constexpr std::size_t kWaiting = 512;
// No two transitions are due at the same instant (a tap's release and the next press above all):
// a program that polls the key state sees each of them.
constexpr std::int64_t kBetweenTransitions_ns = 1'000'000;

struct Named {
    const char* name;
    Key key;
};

constexpr Named kNames[] = {
    {"esc", {0x01}},
    {"1", {0x02}},
    {"2", {0x03}},
    {"3", {0x04}},
    {"4", {0x05}},
    {"5", {0x06}},
    {"6", {0x07}},
    {"7", {0x08}},
    {"8", {0x09}},
    {"9", {0x0A}},
    {"0", {0x0B}},
    {"minus", {0x0C}},
    {"equals", {0x0D}},
    {"backspace", {0x0E}},
    {"tab", {0x0F}},
    {"q", {0x10}},
    {"w", {0x11}},
    {"e", {0x12}},
    {"r", {0x13}},
    {"t", {0x14}},
    {"y", {0x15}},
    {"u", {0x16}},
    {"i", {0x17}},
    {"o", {0x18}},
    {"p", {0x19}},
    {"lbracket", {0x1A}},
    {"rbracket", {0x1B}},
    {"enter", {0x1C}},
    {"lctrl", {0x1D}},
    {"a", {0x1E}},
    {"s", {0x1F}},
    {"d", {0x20}},
    {"f", {0x21}},
    {"g", {0x22}},
    {"h", {0x23}},
    {"j", {0x24}},
    {"k", {0x25}},
    {"l", {0x26}},
    {"semicolon", {0x27}},
    {"quote", {0x28}},
    {"backquote", {0x29}},
    {"lshift", {0x2A}},
    {"backslash", {0x2B}},
    {"z", {0x2C}},
    {"x", {0x2D}},
    {"c", {0x2E}},
    {"v", {0x2F}},
    {"b", {0x30}},
    {"n", {0x31}},
    {"m", {0x32}},
    {"comma", {0x33}},
    {"period", {0x34}},
    {"slash", {0x35}},
    {"rshift", {0x36}},
    {"kpstar", {0x37}},
    {"lalt", {0x38}},
    {"space", {0x39}},
    {"capslock", {0x3A}},
    {"f1", {0x3B}},
    {"f2", {0x3C}},
    {"f3", {0x3D}},
    {"f4", {0x3E}},
    {"f5", {0x3F}},
    {"f6", {0x40}},
    {"f7", {0x41}},
    {"f8", {0x42}},
    {"f9", {0x43}},
    {"f10", {0x44}},
    {"numlock", {0x45}},
    {"scrolllock", {0x46}},
    {"kp7", {0x47}},
    {"kp8", {0x48}},
    {"kp9", {0x49}},
    {"kpminus", {0x4A}},
    {"kp4", {0x4B}},
    {"kp5", {0x4C}},
    {"kp6", {0x4D}},
    {"kpplus", {0x4E}},
    {"kp1", {0x4F}},
    {"kp2", {0x50}},
    {"kp3", {0x51}},
    {"kp0", {0x52}},
    {"kpperiod", {0x53}},
    {"f11", {0x57}},
    {"f12", {0x58}},
    {"kpenter", {0x1C, true}},
    {"rctrl", {0x1D, true}},
    {"kpslash", {0x35, true}},
    {"ralt", {0x38, true}},
    {"home", {0x47, true}},
    {"up", {0x48, true}},
    {"pageup", {0x49, true}},
    {"left", {0x4B, true}},
    {"right", {0x4D, true}},
    {"end", {0x4F, true}},
    {"down", {0x50, true}},
    {"pagedown", {0x51, true}},
    {"insert", {0x52, true}},
    {"delete", {0x53, true}},
    {"lwin", {0x5B, true}},
    {"rwin", {0x5C, true}},
    {"menu", {0x5D, true}},
    {"iso", {0x56}}, // the key beside the left Shift on ISO keyboards
};

// Unshifted and shifted characters of the US layout's main block, by scan code (01h-39h).
constexpr char kPlain[] = "\0\0331234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./\0*\0 ";
constexpr char kShifted[] =
    "\0\033!@#$%^&*()_+\b\tQWERTYUIOP{}\r\0ASDFGHJKL:\"~\0|ZXCVBNM<>?\0*\0 ";
constexpr unsigned char kLastCode = sizeof kPlain - 2;

constexpr std::size_t kMaxBytes = 16;

struct Transition {
    unsigned char bytes[kMaxBytes] = {};
    unsigned char count = 0;
    std::int64_t due_ns = 0;
};

// The transitions not sent yet, oldest first (touched with IRQs masked only). Made before any
// constructor runs: the machine may boot, and a script type, during static initialisation.
struct Waiting {
    Transition ring[kWaiting] = {};
    std::size_t first = 0, count = 0;
    std::int64_t lastDue_ns = 0; // of the last transition given
};
constinit Waiting waiting;

void sendOne(const Transition& t) {
    // A program that takes no interrupts while keys pile up loses them, as a real keyboard's
    // buffer overflows; the controller sees to it that no key stays down.
    keyboard::send(t.bytes, t.count);
}

void give(const Transition& given, std::int64_t after_ns) {
    cpu::IrqGuard guard; // the pump runs in the keyboard's interrupt
    Transition t = given;
    std::int64_t now = keyboard::line_now_ns();
    t.due_ns = std::max(now, waiting.lastDue_ns + std::max(after_ns, kBetweenTransitions_ns));
    waiting.lastDue_ns = t.due_ns;
    if (waiting.count == 0 && t.due_ns <= now) {
        sendOne(t);
        return;
    }
    if (waiting.count == kWaiting) flush(); // a flood: keep the order, give up the timing
    waiting.ring[(waiting.first + waiting.count++) % kWaiting] = t;
    cpu::doorbell(1); // the pump sets its alarm for it
}

void give(Key key, bool released, std::int64_t after_ns) {
    Transition t;
    if (key.extended) t.bytes[t.count++] = kExtendedPrefix;
    t.bytes[t.count++] = static_cast<unsigned char>(released ? key.code | kBreakBit : key.code);
    give(t, after_ns);
}

} // namespace

const Key kLeftShift{0x2A};
const Key kLeftCtrl{0x1D};
const Key kLeftAlt{0x38};

bool lookup(const char* name, std::size_t length, Key* key) {
    for (const Named& n : kNames) {
        if (std::strlen(n.name) == length && std::strncmp(n.name, name, length) == 0) {
            *key = n.key;
            return true;
        }
    }
    return false;
}

void press(Key key) {
    give(key, false, 0);
}
void release(Key key) {
    give(key, true, 0);
}

void send_bytes(const unsigned char* bytes, std::size_t count) {
    Transition t;
    t.count = static_cast<unsigned char>(std::min(count, kMaxBytes));
    std::memcpy(t.bytes, bytes, t.count);
    give(t, 0);
}

void tap(Key key) {
    give(key, false, 0);
    give(key, true, kTapHold_ns);
}

void tap_with(Key modifier, Key key) {
    press(modifier);
    tap(key);
    release(modifier);
}

std::int64_t send_due(std::int64_t now_ns) {
    cpu::IrqGuard guard;
    while (waiting.count > 0) {
        const Transition& t = waiting.ring[waiting.first];
        if (t.due_ns > now_ns) return t.due_ns;
        sendOne(t);
        waiting.first = (waiting.first + 1) % kWaiting;
        --waiting.count;
    }
    return kNever;
}

void flush() {
    send_due(kNever - 1);
}

bool typing() {
    return waiting.count > 0;
}

std::int64_t typed_by(std::int64_t now_ns) {
    return std::max(now_ns, waiting.lastDue_ns);
}

char character_of(unsigned char code, bool shifted) {
    if (code > kLastCode) return 0;
    return shifted ? kShifted[code] : kPlain[code];
}

bool for_character(unsigned char c, Key* key, bool* shifted, bool* ctrl) {
    *shifted = *ctrl = false;
    if (c == '\n') c = '\r';
    if (c == 0x7F) c = '\b';
    for (unsigned char code = 1; code <= kLastCode; ++code) {
        if (kPlain[code] && kPlain[code] == static_cast<char>(c)) {
            *key = Key{code};
            return true;
        }
        if (kShifted[code] && kShifted[code] == static_cast<char>(c) && c > ' ') {
            *key = Key{code};
            *shifted = true;
            return true;
        }
    }
    // Ctrl with a letter, or with one of @ [ \ ] ^ _ (Esc, 1Bh, is the key's own). NUL is what
    // Ctrl+Space sends, and Ctrl+@ too.
    unsigned char with = c == 0                ? ' '
                         : (c >= 1 && c <= 26) ? 'a' + c - 1
                         : c <= 0x1F           ? c | 0x40
                                               : 0;
    if (with && for_character(with, key, shifted, ctrl)) {
        *ctrl = true;
        return true;
    }
    return false;
}

} // namespace pc::keys
