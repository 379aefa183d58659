#include "pc/host/terminal_input.h"

#include <csignal>
#include <cstring>

namespace pc::terminal_input {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned kSuper = 0b1000;
constexpr unsigned kModifierBits = 0b11'1111; // Shift, Alt, Ctrl, Super, Hyper, Meta; then locks
constexpr unsigned kRelease = 3;              // a report's event: 1 a press, 2 a repeat, 3 this

// The report flags a terminal may take (it is asked for 15, all four).
constexpr unsigned kEventTypes = 2;
constexpr unsigned kAllKeys = 8;

bool isFinal(unsigned char c) {
    return c >= 0x40 && c <= 0x7E;
}

bool named(const char* name, keys::Key* key) {
    return keys::lookup(name, std::strlen(name), key);
}

bool same(keys::Key a, keys::Key b) {
    return a.code == b.code && a.extended == b.extended;
}

struct Code {
    unsigned code;
    const char* key;
};

// CSI number ~ keys (the editing keys and the F keys).
constexpr Code kTildeKeys[] = {
    {1, "home"},     {2, "insert"}, {3, "delete"}, {4, "end"},  {5, "pageup"},
    {6, "pagedown"}, {7, "home"},   {8, "end"},    {11, "f1"},  {12, "f2"},
    {13, "f3"},      {14, "f4"},    {15, "f5"},    {17, "f6"},  {18, "f7"},
    {19, "f8"},      {20, "f9"},    {21, "f10"},   {23, "f11"}, {24, "f12"},
};

// CSI and SS3 sequences that end in a letter (the cursor keys, Home, End, F1 to F4, the keypad).
constexpr Code kLetterKeys[] = {
    {'A', "up"},  {'B', "down"}, {'C', "right"}, {'D', "left"}, {'H', "home"}, {'F', "end"},
    {'E', "kp5"}, {'P', "f1"},   {'Q', "f2"},    {'R', "f3"},   {'S', "f4"},   {'M', "kpenter"},
};

// A plain terminal's keypad in its normal mode may send the editing keys as the editing
// commands they stand for (st does): CSI text final.
struct Command {
    const char* text;
    char final;
    const char* key;
    unsigned modifiers;
};
constexpr Command kEditingCommands[] = {
    {"", 'P', "delete", 0},     {"4", 'h', "insert", 0},    {"4", 'l', "insert", kShift},
    {"", 'L', "insert", kCtrl}, {"", 'M', "delete", kCtrl}, {"2", 'K', "delete", kShift},
};

// The protocol's codes for keys without a character, from the private use area.
constexpr Code kPrivateKeys[] = {
    {57348, "insert"},   {57349, "delete"},  {57350, "left"},     {57351, "right"},
    {57352, "up"},       {57353, "down"},    {57354, "pageup"},   {57355, "pagedown"},
    {57356, "home"},     {57357, "end"},     {57358, "capslock"}, {57359, "scrolllock"},
    {57360, "numlock"},  {57363, "menu"},    {57364, "f1"},       {57365, "f2"},
    {57366, "f3"},       {57367, "f4"},      {57368, "f5"},       {57369, "f6"},
    {57370, "f7"},       {57371, "f8"},      {57372, "f9"},       {57373, "f10"},
    {57374, "f11"},      {57375, "f12"},     {57399, "kp0"},      {57400, "kp1"},
    {57401, "kp2"},      {57402, "kp3"},     {57403, "kp4"},      {57404, "kp5"},
    {57405, "kp6"},      {57406, "kp7"},     {57407, "kp8"},      {57408, "kp9"},
    {57409, "kpperiod"}, {57410, "kpslash"}, {57411, "kpstar"},   {57412, "kpminus"},
    {57413, "kpplus"},   {57414, "kpenter"}, {57417, "kp4"},      {57418, "kp6"},
    {57419, "kp8"},      {57420, "kp2"},     {57421, "kp9"},      {57422, "kp3"},
    {57423, "kp7"},      {57424, "kp1"},     {57425, "kp0"},      {57426, "kpperiod"},
    {57427, "kp5"},      {57441, "lshift"},  {57442, "lctrl"},    {57443, "lalt"},
    {57444, "lwin"},     {57447, "rshift"},  {57448, "rctrl"},    {57449, "ralt"},
    {57450, "rwin"},     {57453, "ralt"}, // the third-level shift is AltGr
};
constexpr unsigned kLevel3Shift = 57453;

template <std::size_t N> bool fromTable(const Code (&table)[N], unsigned code, keys::Key* key) {
    for (const Code& c : table)
        if (c.code == code) return named(c.key, key);
    return false;
}

// A key code of a CSI ... u report: a character names the key that types it unshifted. Only
// the ISO key beside the left Shift types '<' unshifted.
bool keyOfCode(unsigned code, keys::Key* key) {
    if (code == '<') return named("iso", key);
    if (code < 0x80) {
        bool shifted, ctrl;
        return keys::for_character(static_cast<unsigned char>(code), key, &shifted, &ctrl) && !ctrl;
    }
    return fromTable(kPrivateKeys, code, key);
}

// Ctrl with these keys is the terminal's signal, not a key, as in the terminal's normal mode.
struct SignalKey {
    unsigned code;
    int signal;
};
constexpr SignalKey kSignalKeys[] = {{'c', SIGINT}, {'\\', SIGQUIT}, {'z', SIGTSTP}};

// The modifier keys of each modifier bit a report carries.
struct ModifierKeys {
    unsigned bit;
    const char* left;
    const char* right;
};
constexpr ModifierKeys kModifierKeys[] = {
    {kShift, "lshift", "rshift"},
    {kAlt, "lalt", "ralt"},
    {kCtrl, "lctrl", "rctrl"},
    {kSuper, "lwin", "rwin"},
};

// The numbers of a CSI sequence: up to three fields separated by ';', each of up to three
// parts separated by ':'; an absent number is 0.
struct Parameters {
    unsigned value[3][3] = {};
    std::size_t fields = 1;
};

bool parse(const char* text, std::size_t length, Parameters* p) {
    std::size_t field = 0, part = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            unsigned& v = p->value[field][part];
            if (v > 10'000'000) return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        } else if (c == ':' && part < 2) {
            ++part;
        } else if (c == ';' && field < 2) {
            ++field;
            part = 0;
        } else {
            return false; // a private marker or an intermediate byte: no key of ours
        }
    }
    p->fields = field + 1;
    return true;
}

unsigned modifiersOf(unsigned field) {
    return (field > 0 ? field - 1 : 0) & kModifierBits;
}

// The bits of a UTF-8 lead byte, and how many continuation bytes follow it (-1: no lead byte).
int continuationsAfter(unsigned char c, unsigned* bits) {
    if (c >= 0xC2 && c <= 0xDF) return *bits = c & 0x1F, 1;
    if (c >= 0xE0 && c <= 0xEF) return *bits = c & 0x0F, 2;
    if (c >= 0xF0 && c <= 0xF4) return *bits = c & 0x07, 3;
    return -1;
}

} // namespace

Reader::Reader(Sink& sink, bool signal_keys) : sink_(sink), signalKeys_(signal_keys) {}

bool& Reader::isHeld(keys::Key key) {
    return held_[key.extended][key.code & 0x7F];
}

void Reader::pressKey(keys::Key key) {
    sink_.key(key, Change::press);
    isHeld(key) = true;
}

void Reader::releaseKey(keys::Key key) {
    if (!isHeld(key)) return; // up already (let go with the focus, or by a tap since)
    isHeld(key) = false;
    sink_.key(key, Change::release);
}

// Presses and releases a key with the modifiers a legacy sequence names held around it (a
// modifier that is held already stays held; a modifier key's own report names itself).
void Reader::tapWith(unsigned modifiers, keys::Key key) {
    const keys::Key around[] = {keys::kLeftShift, keys::kLeftAlt, keys::kLeftCtrl};
    const unsigned bits[] = {kShift, kAlt, kCtrl};
    bool pressed[3] = {};
    for (int i = 0; i < 3; ++i) {
        pressed[i] = (modifiers & bits[i]) && !isHeld(around[i]) && !same(around[i], key);
        if (pressed[i]) sink_.key(around[i], Change::press);
    }
    sink_.key(key, Change::tap); // a tap of a key held down is its repeat and then its release
    isHeld(key) = false;
    for (int i = 2; i >= 0; --i)
        if (pressed[i]) sink_.key(around[i], Change::release);
}

void Reader::tapNamed(const char* name, unsigned modifiers) {
    keys::Key key;
    if (named(name, &key)) tapWith(modifiers, key);
}

// Brings the modifiers pressed for reports to `wanted` (for a terminal that reports only
// other keys).
void Reader::synthesize(unsigned wanted) {
    const keys::Key around[] = {keys::kLeftShift, keys::kLeftAlt, keys::kLeftCtrl};
    const unsigned bits[] = {kShift, kAlt, kCtrl};
    for (int i = 0; i < 3; ++i) {
        if ((wanted & bits[i]) && !(synthesized_ & bits[i])) pressKey(around[i]);
        if (!(wanted & bits[i]) && (synthesized_ & bits[i])) releaseKey(around[i]);
    }
    synthesized_ = wanted & (kShift | kAlt | kCtrl);
}

// A report of a terminal that reports every key says which modifiers are down: one we hold
// that it does not name went up where we could not see it (the terminal kept its release, as
// after a shortcut it took for itself).
void Reader::releaseModifiersNotIn(unsigned modifiers) {
    for (const ModifierKeys& m : kModifierKeys) {
        if (modifiers & m.bit) continue;
        keys::Key left, right;
        if (named(m.left, &left)) releaseKey(left);
        // AltGr reports no modifier bit of its own.
        if (named(m.right, &right) && !(m.bit == kAlt && level3_)) releaseKey(right);
    }
}

void Reader::release_held() {
    for (int extended = 0; extended < 2; ++extended) {
        for (unsigned code = 0; code < 0x80; ++code) {
            if (!held_[extended][code]) continue;
            held_[extended][code] = false;
            sink_.key(keys::Key{static_cast<unsigned char>(code), extended == 1}, Change::release);
        }
    }
    synthesized_ = 0; // those were among them
    level3_ = false;
}

void Reader::reports_on() {
    enhanced_ = true;
    granted_ = 0;
}

// One key report. With event types it is a press, a repeat (the make code again, as the
// keyboard's typematic sends it) or a release; otherwise the key is pressed and released.
// Where the modifier keys are not reported themselves, the report's modifiers are held for it.
void Reader::keyReport(keys::Key key, unsigned modifiers, unsigned event, bool level3) {
    unsigned flags = enhanced_ ? granted_ : 0;
    if (!(flags & kEventTypes)) {
        tapWith(modifiers, key);
        return;
    }
    if (flags & kAllKeys) {
        releaseModifiersNotIn(modifiers);
        if (event != kRelease && same(key, keys::Key{0x38, true})) level3_ = level3;
    } else if (event != kRelease) {
        synthesize(modifiers);
    }
    if (event == kRelease)
        releaseKey(key);
    else
        pressKey(key);
    if (!(flags & kAllKeys) && event == kRelease) synthesize(0);
}

// `code` is the character the layout gives the key, `base` the US key in its place (0 when not
// reported): Ctrl+C is found by either, whatever locks are on.
bool Reader::raisedSignal(unsigned code, unsigned base, unsigned modifiers, unsigned event) {
    if (!signalKeys_ || modifiers != kCtrl || event == kRelease) return false;
    for (const SignalKey& k : kSignalKeys)
        if (k.code == code || k.code == base) return sink_.signal(k.signal);
    return false;
}

// An answer of the terminal's to a question of ours: the protocol's flags (CSI ? flags u): the
// first says that it is spoken, the next which flags it took.
void Reader::answer(const char* text, std::size_t length) {
    Parameters p;
    if (!parse(text, length, &p)) return;
    if (!speaksProtocol_) {
        speaksProtocol_ = true;
        sink_.protocol_spoken();
    } else {
        granted_ = p.value[0][0];
    }
}

// CSI < button ; column ; row M (a press or motion) or m (a release).
void Reader::mouseReport(int final) {
    Parameters p;
    if ((final != 'M' && final != 'm') || !parse(text_ + 1, length_ - 1, &p) || p.fields != 3)
        return;
    const unsigned code = p.value[0][0];
    Mouse event;
    event.button = (code & 0b11) | (code & 64 ? 4 : 0) | (code & 128 ? 8 : 0);
    event.action = final == 'm' ? Mouse::Action::release
                   : code & 32  ? Mouse::Action::motion
                                : Mouse::Action::press;
    event.modifiers = (code & 4 ? kShift : 0) | (code & 8 ? kAlt : 0) | (code & 16 ? kCtrl : 0);
    event.column = p.value[1][0];
    event.row = p.value[2][0];
    if (event.column == 0 || event.row == 0 || code >= 256) return;
    sink_.mouse(event);
}

// One of kEditingCommands, typed; never where the protocol is spoken, whose CSI P is F1.
bool Reader::editingCommand(int final) {
    if (speaksProtocol_) return false;
    for (const Command& c : kEditingCommands) {
        if (c.final != final || std::strlen(c.text) != length_ ||
            std::strncmp(c.text, text_, length_) != 0)
            continue;
        tapNamed(c.key, c.modifiers);
        return true;
    }
    return false;
}

void Reader::controlSequence(int final) {
    if (overlong_) return;
    if (length_ > 0 && text_[0] == '?') { // an answer (the device attributes need nothing)
        if (final == 'u') answer(text_ + 1, length_ - 1);
        return;
    }
    if (length_ > 0 && text_[0] == '<') {
        mouseReport(final);
        return;
    }
    Parameters p;
    if (!parse(text_, length_, &p)) return;
    const unsigned modifiers = modifiersOf(p.value[1][0]);
    const unsigned event = p.value[1][1];
    keys::Key key;
    if (final == 'u') {
        if (raisedSignal(p.value[0][0], p.value[0][2], modifiers, event)) return;
        // The key's place on a US keyboard, when the layout puts another character there.
        unsigned code = p.value[0][2] ? p.value[0][2] : p.value[0][0];
        if (keyOfCode(code, &key)) keyReport(key, modifiers, event, code == kLevel3Shift);
    } else if (final == 'O' && length_ == 0) {
        release_held(); // the focus went elsewhere
    } else if (final == 'Z' && length_ == 0) {
        tapNamed("tab", kShift);
    } else if (final == '~' && p.value[0][0] == 27 && p.fields == 3) {
        // A character with modifiers, in the form xterm's modifyOtherKeys sends: 27;mods;char.
        bool shifted, ctrl;
        if (p.value[2][0] < 0x80 &&
            keys::for_character(static_cast<unsigned char>(p.value[2][0]), &key, &shifted, &ctrl))
            tapWith(modifiers | (shifted ? kShift : 0) | (ctrl ? kCtrl : 0), key);
    } else if (final == '~') {
        if (fromTable(kTildeKeys, p.value[0][0], &key)) keyReport(key, modifiers, event, false);
    } else if (editingCommand(final)) {
        return;
    } else if (fromTable(kLetterKeys, static_cast<unsigned>(final), &key)) {
        keyReport(key, modifiers, event, false);
    }
}

void Reader::character(unsigned codePoint) {
    keys::Key key;
    bool shifted, ctrl;
    // Above ASCII only the 8-bit meta characters have a key: Alt with the character 80h below.
    const bool meta = codePoint >= 0x80 && codePoint <= 0xFF;
    const unsigned plain = meta ? codePoint - 0x80 : codePoint;
    if (plain >= 0x80 ||
        !keys::for_character(static_cast<unsigned char>(plain), &key, &shifted, &ctrl))
        return; // not on a US keyboard
    tapWith((meta ? kAlt : 0) | (shifted ? kShift : 0) | (ctrl ? kCtrl : 0), key);
}

void Reader::wait(std::int64_t at) {
    deadline_ns_ = at + kEscapeWait_ns;
}

void Reader::ground(unsigned char c, std::int64_t at) {
    if (c == kEsc) {
        part_ = Part::escape;
        wait(at);
        return;
    }
    if (c < 0x80) {
        character(c);
        return;
    }
    unsigned bits = 0;
    continuations_ = continuationsAfter(c, &bits);
    if (continuations_ < 0) return; // a stray continuation byte, or no UTF-8 at all
    codePoint_ = bits;
    part_ = Part::utf8;
    wait(at);
}

void Reader::utf8Byte(unsigned char c) {
    codePoint_ = codePoint_ << 6 | (c & 0x3F);
    if (--continuations_ > 0) return;
    part_ = Part::ground;
    character(codePoint_);
}

// After an Esc: a CSI or SS3 sequence, Esc itself, or Alt with a key, as terminals send it.
void Reader::afterEscape(unsigned char c, std::int64_t at) {
    if (c == '[' || c == 'O') {
        part_ = c == '[' ? Part::control : Part::single;
        length_ = 0;
        overlong_ = false;
        singleModifier_ = 0;
        wait(at);
        return;
    }
    if (c == kEsc) { // Esc twice: the second may begin a sequence
        tapNamed("esc");
        wait(at);
        return;
    }
    part_ = Part::ground;
    keys::Key key;
    bool shifted, ctrl;
    if (c < 0x80 && keys::for_character(c, &key, &shifted, &ctrl)) {
        tapWith(kAlt | (shifted ? kShift : 0) | (ctrl ? kCtrl : 0), key);
        return;
    }
    tapNamed("esc");
    ground(c, at);
}

void Reader::controlByte(unsigned char c, std::int64_t at) {
    if (isFinal(c)) {
        part_ = Part::ground;
        controlSequence(c);
    } else if (length_ == sizeof text_) {
        overlong_ = true;
    } else {
        text_[length_++] = static_cast<char>(c);
        wait(at);
    }
}

// SS3 and its letter, with a modifier number before it where a terminal sends one (ESC O 5 P).
void Reader::singleShift(unsigned char c, std::int64_t at) {
    if (c >= '0' && c <= '9' && singleModifier_ < 100) {
        singleModifier_ = singleModifier_ * 10 + static_cast<unsigned>(c - '0');
        wait(at);
        return;
    }
    part_ = Part::ground;
    keys::Key key;
    if (fromTable(kLetterKeys, c, &key)) keyReport(key, modifiersOf(singleModifier_), 0, false);
}

void Reader::take(const unsigned char* bytes, std::size_t count, std::int64_t at_ns) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        // No sequence holds an Esc: one inside a sequence begins the next, the one before
        // having been cut off (it is nothing).
        if (c == kEsc && part_ != Part::ground && part_ != Part::escape) {
            part_ = Part::escape;
            wait(at_ns);
            continue;
        }
        switch (part_) {
        case Part::ground:
            ground(c, at_ns);
            break;
        case Part::escape:
            afterEscape(c, at_ns);
            break;
        case Part::control:
            controlByte(c, at_ns);
            break;
        case Part::single:
            singleShift(c, at_ns);
            break;
        case Part::utf8:
            if ((c & 0xC0) == 0x80) {
                utf8Byte(c);
            } else { // cut off: the character is nothing, the byte begins what comes next
                part_ = Part::ground;
                ground(c, at_ns);
            }
            break;
        }
    }
}

void Reader::expire(std::int64_t now_ns) {
    if (part_ == Part::ground || now_ns < deadline_ns_) return;
    if (part_ == Part::escape) tapNamed("esc");
    part_ = Part::ground;
}

bool Reader::waiting() const {
    return part_ != Part::ground;
}

std::int64_t Reader::deadline_ns() const {
    return deadline_ns_;
}

} // namespace pc::terminal_input
