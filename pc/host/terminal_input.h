// What a terminal sends, read as the PC keyboard's keys: typed characters (UTF-8 included, an
// 8-bit meta character as Alt with its key), escape sequences of the editing, cursor and F keys
// with the modifiers they carry, in every form the common terminals send them, the
// keyboard-enhancement protocol's reports (real presses, repeats and releases), focus reports and
// SGR mouse reports. Bytes and the time they were read go in; key transitions, the terminal's
// signal keys and mouse events come out to a Sink. It reads no terminal and keeps no clock: the
// caller feeds it and says when the escape wait is over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/host/keys.h"

namespace pc::terminal_input {

// An Esc alone is not followed by the rest of a sequence within this time; nor is a sequence
// that was cut off.
constexpr std::int64_t kEscapeWait_ns = 40 * 1'000'000;

enum class Change { press, release, tap }; // a tap is a press and, a finger's while later, release

// Modifier bits, as the terminals count them (a sequence sends 1 + the bits).
constexpr unsigned kShift = 0b0001;
constexpr unsigned kAlt = 0b0010;
constexpr unsigned kCtrl = 0b0100;

// One SGR mouse report.
struct Mouse {
    enum class Action { press, release, motion };
    Action action = Action::press;
    // 0 left, 1 middle, 2 right, 3 none (motion with no button held), 4 and 5 the wheel up and
    // down, 6 and 7 left and right, 8 to 11 the extra buttons.
    unsigned button = 0;
    unsigned column = 0; // 1 is the leftmost, as the terminal counts
    unsigned row = 0;    // 1 is the top
    unsigned modifiers = 0;
    bool operator==(const Mouse&) const = default;
};

// Where the reader's results go.
class Sink {
public:
    virtual void key(keys::Key key, Change change) = 0;
    // Ctrl+C, Ctrl+\ or Ctrl+Z in a key report, where the terminal's signal keys are on: true when
    // it was taken as that signal, false when it is an ordinary key here.
    virtual bool signal(int number) = 0;
    virtual void mouse(const Mouse& event) = 0;
    // The terminal answered that it speaks the keyboard-enhancement protocol: the caller switches
    // its reports on and then calls reports_on.
    virtual void protocol_spoken() = 0;

protected:
    ~Sink() = default;
};

class Reader {
public:
    // `signal_keys`: the terminal's signal keys are on (its normal mode), so that Ctrl+C in a key
    // report is the interrupt and not a key.
    Reader(Sink& sink, bool signal_keys);

    // Bytes as read at `at_ns` (any clock, the same for every call).
    void take(const unsigned char* bytes, std::size_t count, std::int64_t at_ns);
    // The time is `now_ns`: an Esc alone whose wait is over is Esc, a sequence cut off is nothing.
    void expire(std::int64_t now_ns);
    // Part of a sequence waits for its rest; until deadline_ns at the latest.
    bool waiting() const;
    std::int64_t deadline_ns() const;

    // The key reports were switched on (again): until the terminal says which it took, it types
    // as a plain terminal does.
    void reports_on();
    // Every key this reader holds down goes up (the focus went elsewhere, the program was stopped).
    void release_held();

private:
    enum class Part { ground, escape, control, single, utf8 };

    void ground(unsigned char c, std::int64_t at);
    void afterEscape(unsigned char c, std::int64_t at);
    void controlByte(unsigned char c, std::int64_t at);
    void singleShift(unsigned char c, std::int64_t at);
    void utf8Byte(unsigned char c);
    void wait(std::int64_t at);
    void character(unsigned codePoint);
    void controlSequence(int final);
    bool editingCommand(int final);
    void answer(const char* text, std::size_t length);
    void mouseReport(int final);
    void keyReport(keys::Key key, unsigned modifiers, unsigned event, bool allKeysCode);
    bool raisedSignal(unsigned code, unsigned base, unsigned modifiers, unsigned event);
    void tapWith(unsigned modifiers, keys::Key key);
    void tapNamed(const char* name, unsigned modifiers = 0);
    void pressKey(keys::Key key);
    void releaseKey(keys::Key key);
    void releaseModifiersNotIn(unsigned modifiers);
    void synthesize(unsigned wanted);
    bool& isHeld(keys::Key key);

    Sink& sink_;
    bool signalKeys_;
    bool speaksProtocol_ = false;
    bool enhanced_ = false;
    unsigned granted_ = 0;     // the report flags the terminal said it took
    unsigned synthesized_ = 0; // modifiers pressed for a report of a terminal that sends no keys
    bool level3_ = false;      // the right Alt held is AltGr, which reports no modifier bit
    bool held_[2][0x80] = {};  // keys this reader pressed, by prefix and make code

    Part part_ = Part::ground;
    char text_[48] = {};
    std::size_t length_ = 0;
    bool overlong_ = false;
    unsigned singleModifier_ = 0; // SS3 with a modifier digit (ESC O 5 P)
    unsigned codePoint_ = 0;      // UTF-8 read so far
    int continuations_ = 0;       // UTF-8 bytes still to come
    std::int64_t deadline_ns_ = 0;
};

} // namespace pc::terminal_input
