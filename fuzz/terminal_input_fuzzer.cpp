// The terminal's reader under any bytes a terminal may send: typed and pasted text, escape
// sequences cut off anywhere, key reports of the keyboard-enhancement protocol with any numbers,
// answers, focus and mouse reports. It must say which key: every sequence of the terminals'
// reference table (tests/support/terminal_sequences.h) met where its table holds gives exactly
// that entry's scan codes. And the keys it sends are keys the keyboard has, released only when
// down; nothing waits for the rest of a sequence once the escape wait is over, and after the
// terminal loses the focus no key is down.
//
// Input: the first byte chooses a plain terminal or one that has taken every report flag (bit 0)
// and whether the terminal's signal keys are on (bit 1); then the bytes as read, where 0xFF n
// lets n milliseconds pass (0xFF 0 is a 0xFF read; no terminal sends that byte, which is never
// part of UTF-8).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pc/host/terminal_input.h"
#include "tests/support/terminal_sequences.h"

namespace {

namespace sequences = kivtest::terminal_sequences;
using pc::terminal_input::Change;

void Check(bool condition, const char* what, const std::string& detail = "") {
    if (!condition) {
        std::fprintf(stderr, "terminal_input: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

// The keys the keyboard has, by prefix and make code.
bool exists[2][0x80] = {};
constexpr const char* kKeyNames[] = {
    "esc",       "1",        "2",         "3",      "4",       "5",          "6",         "7",
    "8",         "9",        "0",         "minus",  "equals",  "backspace",  "tab",       "q",
    "w",         "e",        "r",         "t",      "y",       "u",          "i",         "o",
    "p",         "lbracket", "rbracket",  "enter",  "lctrl",   "a",          "s",         "d",
    "f",         "g",        "h",         "j",      "k",       "l",          "semicolon", "quote",
    "backquote", "lshift",   "backslash", "z",      "x",       "c",          "v",         "b",
    "n",         "m",        "comma",     "period", "slash",   "rshift",     "kpstar",    "lalt",
    "space",     "capslock", "f1",        "f2",     "f3",      "f4",         "f5",        "f6",
    "f7",        "f8",       "f9",        "f10",    "numlock", "scrolllock", "kp7",       "kp8",
    "kp9",       "kpminus",  "kp4",       "kp5",    "kp6",     "kpplus",     "kp1",       "kp2",
    "kp3",       "kp0",      "kpperiod",  "f11",    "f12",     "kpenter",    "rctrl",     "kpslash",
    "ralt",      "home",     "up",        "pageup", "left",    "right",      "end",       "down",
    "pagedown",  "insert",   "delete",    "lwin",   "rwin",    "menu",       "iso"};

// The keyboard as the reader drives it: which keys are down, and the scan codes sent.
class Keyboard final : public pc::terminal_input::Sink {
public:
    void key(pc::keys::Key key, Change change) override {
        Check(exists[key.extended][key.code], "a code of no key");
        bool& isDown = down[key.extended][key.code];
        if (change == Change::release) Check(isDown, "a release of a key that is not down");
        if (change != Change::release) code(key, false);
        if (change != Change::press) code(key, true);
        isDown = change == Change::press;
    }
    bool signal(int number) override {
        Check(signalKeys, "a signal from a terminal whose signal keys are off");
        Check(number == SIGINT || number == SIGQUIT || number == SIGTSTP, "an unknown signal");
        return number != SIGTSTP;
    }
    void mouse(const pc::terminal_input::Mouse& event) override {
        Check(event.column > 0 && event.row > 0 && event.button < 12, "a mouse event off the map");
    }
    void protocol_spoken() override { spoken = true; }

    bool anyDown() const {
        for (const auto& half : down)
            for (bool d : half)
                if (d) return true;
        return false;
    }

    bool down[2][0x80] = {};
    bool signalKeys = false;
    bool spoken = false;
    std::string codes;

private:
    void code(pc::keys::Key key, bool released) {
        char text[8];
        if (key.extended) codes += codes.empty() ? "E0" : " E0";
        std::snprintf(text, sizeof text, "%s%02X", codes.empty() ? "" : " ",
                      key.code | (released ? 0x80 : 0));
        codes += text;
    }
};

struct Run {
    Keyboard keyboard;
    pc::terminal_input::Reader reader;
    sequences::Mode mode;
    std::int64_t now = 1'000 * 1'000'000'000LL;
    std::int64_t lastRead = now;
    bool contextKnown = true; // the terminal still is as the mode says (no answer read since)

    Run(sequences::Mode m, bool signalKeys) : reader(keyboard, signalKeys), mode(m) {
        keyboard.signalKeys = signalKeys;
        if (mode == sequences::Mode::reports) {
            feed("\x1b[?0u");
            reader.reports_on();
            feed("\x1b[?15u");
        }
    }
    void feed(std::string_view bytes) {
        reader.take(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), now);
        if (!bytes.empty()) lastRead = now;
    }
    void pass(std::int64_t ns) {
        now += ns;
        reader.expire(now);
        if (now - lastRead >= pc::terminal_input::kEscapeWait_ns)
            Check(!reader.waiting(), "a sequence still waits after the escape wait");
    }
    // Where the tables hold: between sequences, nothing held, the terminal as the mode says.
    bool tablesHold() const {
        return contextKnown && !reader.waiting() && !keyboard.anyDown() &&
               (mode == sequences::Mode::reports || !keyboard.spoken);
    }
};

// The longest entry of the tables for this mode that `rest` begins with.
const sequences::Sent* entryAt(std::string_view rest, sequences::Mode mode) {
    const sequences::Sent* best = nullptr;
    for (const sequences::Table& t : sequences::kTables) {
        if (t.mode != mode) continue;
        for (std::size_t i = 0; i < t.count; ++i) {
            const sequences::Sent& s = t.sent[i];
            if (s.bytes.size() > 1 && rest.substr(0, s.bytes.size()) == s.bytes &&
                (!best || s.bytes.size() > best->bytes.size()))
                best = &s;
        }
    }
    return best;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const char* name : kKeyNames) {
        pc::keys::Key key;
        Check(pc::keys::lookup(name, std::strlen(name), &key), "a key name the keys do not know");
        exists[key.extended][key.code] = true;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Run run(data[0] & 1 ? sequences::Mode::reports : sequences::Mode::plain, data[0] & 2);
    // The bytes as read, with the time that passes between them taken out.
    std::string bytes;
    std::string gaps; // gaps[i]: milliseconds before bytes[i]
    unsigned pending = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFF && i + 1 < size && data[i + 1] != 0) {
            pending += data[++i];
            continue;
        }
        i += data[i] == 0xFF && i + 1 < size;
        bytes += static_cast<char>(data[i]);
        gaps += static_cast<char>(pending > 255 ? 255 : pending);
        pending = 0;
    }
    const std::string_view all(bytes);
    for (std::size_t i = 0; i < all.size();) {
        if (gaps[i]) run.pass(static_cast<unsigned char>(gaps[i]) * 1'000'000LL);
        const sequences::Sent* entry =
            run.tablesHold() ? entryAt(all.substr(i), run.mode) : nullptr;
        // A whole entry read at once, with no time passing inside it.
        if (entry && gaps.find_first_not_of('\0', i + 1) >= i + entry->bytes.size()) {
            run.keyboard.codes.clear();
            run.feed(entry->bytes);
            Check(run.keyboard.codes == entry->codes, "the wrong keys for",
                  std::string(entry->key) + ": " + run.keyboard.codes);
            i += entry->bytes.size();
            continue;
        }
        if (all.compare(i, 3, "\x1b[?") == 0) run.contextKnown = false; // an answer may come
        run.feed(all.substr(i, 1));
        ++i;
    }
    run.pass(pc::terminal_input::kEscapeWait_ns);
    Check(!run.reader.waiting(), "a sequence still waits after the escape wait");
    // The focus goes: every key held is let go where we cannot see it.
    run.feed("\x1b[O");
    Check(!run.reader.waiting(), "the focus report waits");
    Check(!run.keyboard.anyDown(), "a key stays down after the focus went");
    return 0;
}
