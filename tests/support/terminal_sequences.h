// The bytes the common terminals send for their keys, as their terminfo entries (infocmp) and
// their documentation give them, for the keypad's normal and application modes where they differ,
// with the PC keyboard's scan codes each must give: the terminal reader's tests check each
// terminal's table, and its fuzzer checks every one of these sequences it meets.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivtest::terminal_sequences {

struct Sent {
    const char* key;
    std::string_view bytes;
    const char* codes; // the scan codes, "1E 9E" for a tap of A
};

// The keys every terminal here sends alike: characters and control characters.
inline constexpr Sent kTyped[] = {
    {"a", "a", "1E 9E"},
    {"Shift+a", "A", "2A 1E 9E AA"},
    {"Ctrl+a", "\x01", "1D 1E 9E 9D"},
    {"Enter", "\r", "1C 9C"},
    {"Tab", "\t", "0F 8F"},
    {"Backspace", "\x7f", "0E 8E"},
    {"Esc", "\x1b", "01 81"},
    {"Ctrl+Space", std::string_view{"\0", 1}, "1D 39 B9 9D"},
    {"Ctrl+_", "\x1f", "2A 1D 0C 8C 9D AA"},
    {"Alt+x as Esc x", "\x1bx", "38 2D AD B8"},
    {"Alt+Shift+x", "\x1bX", "2A 38 2D AD B8 AA"},
};

// xterm's cursor and editing keys, normal and application forms, and F keys (terminfo kf1-kf49);
// most terminals send these as xterm does.
inline constexpr Sent kXtermKeys[] = {
    {"Up", "\x1b[A", "E0 48 E0 C8"},
    {"Up, application mode", "\x1bOA", "E0 48 E0 C8"},
    {"Down", "\x1b[B", "E0 50 E0 D0"},
    {"Right", "\x1bOC", "E0 4D E0 CD"},
    {"Left", "\x1b[D", "E0 4B E0 CB"},
    {"Home", "\x1b[H", "E0 47 E0 C7"},
    {"Home, application mode", "\x1bOH", "E0 47 E0 C7"},
    {"End", "\x1b[F", "E0 4F E0 CF"},
    {"End, application mode", "\x1bOF", "E0 4F E0 CF"},
    {"Insert", "\x1b[2~", "E0 52 E0 D2"},
    {"Delete", "\x1b[3~", "E0 53 E0 D3"},
    {"Page Up", "\x1b[5~", "E0 49 E0 C9"},
    {"Page Down", "\x1b[6~", "E0 51 E0 D1"},
    {"Shift+Delete", "\x1b[3;2~", "2A E0 53 E0 D3 AA"},
    {"Shift+Home", "\x1b[1;2H", "2A E0 47 E0 C7 AA"},
    {"Shift+Left", "\x1b[1;2D", "2A E0 4B E0 CB AA"},
    {"Ctrl+Up", "\x1b[1;5A", "1D E0 48 E0 C8 9D"},
    {"Shift+Tab", "\x1b[Z", "2A 0F 8F AA"},
    {"F1", "\x1bOP", "3B BB"},
    {"F4", "\x1bOS", "3E BE"},
    {"F5", "\x1b[15~", "3F BF"},
    {"F10", "\x1b[21~", "44 C4"},
    {"F11", "\x1b[23~", "57 D7"},
    {"F12", "\x1b[24~", "58 D8"},
    {"Shift+F1", "\x1b[1;2P", "2A 3B BB AA"},
    {"Ctrl+F1", "\x1b[1;5P", "1D 3B BB 9D"},
    {"Alt+F1", "\x1b[1;3P", "38 3B BB B8"},
    {"Shift+F5", "\x1b[15;2~", "2A 3F BF AA"},
    {"Ctrl+F5", "\x1b[15;5~", "1D 3F BF 9D"},
    {"keypad Enter, application mode", "\x1bOM", "E0 1C E0 9C"},
};

// xterm's own forms: modifyOtherKeys:2 (27;mods;char), formatOtherKeys:1 (char;mods u) and the
// default eight-bit meta (Alt sets the character's high bit, sent as UTF-8).
inline constexpr Sent kXtermOwn[] = {
    // modifyOtherKeys:2 sends characters with modifiers as 27;mods;char.
    {"Shift+a, modifyOtherKeys", "\x1b[27;2;65~", "2A 1E 9E AA"},
    {"Ctrl+a, modifyOtherKeys", "\x1b[27;5;97~", "1D 1E 9E 9D"},
    {"Alt+a, modifyOtherKeys", "\x1b[27;3;97~", "38 1E 9E B8"},
    {"Ctrl+Alt+a, modifyOtherKeys", "\x1b[27;7;97~", "38 1D 1E 9E 9D B8"},
    {"Ctrl+Enter, modifyOtherKeys", "\x1b[27;5;13~", "1D 1C 9C 9D"},
    {"Ctrl+Shift+Tab, modifyOtherKeys", "\x1b[27;6;9~", "2A 1D 0F 8F 9D AA"},
    // formatOtherKeys:1 sends them as char;mods u.
    {"Ctrl+a, formatOtherKeys", "\x1b[97;5u", "1D 1E 9E 9D"},
    // The default eight-bit meta: Alt sets the character's high bit, sent as UTF-8.
    {"Alt+a, 8-bit meta", "\xc3\xa1", "38 1E 9E B8"},
    {"Alt+Shift+a, 8-bit meta", "\xc3\x81", "2A 38 1E 9E B8 AA"},
    {"Ctrl+Alt+a, 8-bit meta", "\xc2\x81", "38 1D 1E 9E 9D B8"},
    {"Alt+1, 8-bit meta", "\xc2\xb1", "38 02 82 B8"},
};

// kitty's keyboard-enhancement reports, with every report flag taken: each starts with no key
// held.
inline constexpr Sent kKittyReports[] = {
    {"a down and up", "\x1b[97u\x1b[97;1:3u", "1E 9E"},
    {"a held: press, repeats, release", "\x1b[97u\x1b[97;1:2u\x1b[97;1:2u\x1b[97;1:3u",
     "1E 1E 1E 9E"},
    {"left Shift alone", "\x1b[57441;2u\x1b[57441;1:3u", "2A AA"},
    {"right Ctrl alone", "\x1b[57448;5u\x1b[57448;1:3u", "E0 1D E0 9D"},
    {"Shift+a", "\x1b[57441;2u\x1b[97;2u\x1b[97;2:3u\x1b[57441;1:3u", "2A 1E 9E AA"},
    {"F1 in the protocol's form", "\x1b[P\x1b[1;1:3P", "3B BB"},
    {"F5", "\x1b[15~\x1b[15;1:3~", "3F BF"},
    {"Up", "\x1b[A\x1b[1;1:3A", "E0 48 E0 C8"},
    {"Esc", "\x1b[27u\x1b[27;1:3u", "01 81"},
    {"Insert by its own code", "\x1b[57348u\x1b[57348;1:3u", "E0 52 E0 D2"},
    {"keypad 5", "\x1b[57404u\x1b[57404;1:3u", "4C CC"},
    {"another layout's letter on the A key", "\x1b[1092::97u\x1b[1092::97;1:3u", "1E 9E"},
    {"the ISO key", "\x1b[60u\x1b[60;1:3u", "56 D6"},
    // A shortcut of the terminal's own (Ctrl+Shift+A) takes the next key and the
    // modifiers' releases: the next report says that none is down.
    {"modifiers released behind a shortcut", "\x1b[57442;5u\x1b[57441;6u\x1b[98u\x1b[98;1:3u",
     "1D 2A AA 9D 30 B0"},
    {"one Ctrl of two let go unseen", "\x1b[57442;5u\x1b[57448;5u\x1b[97;1u",
     "1D E0 1D 9D E0 9D 1E"},
    {"a release says so too", "\x1b[57441;2u\x1b[97;2u\x1b[97;1:3u", "2A 1E AA 9E"},
    {"AltGr reports no modifier and stays down", "\x1b[57453u\x1b[113u\x1b[113;1:3u",
     "E0 38 10 90"},
    {"the focus goes with keys held", "\x1b[57441;2u\x1b[97;2u\x1b[O", "2A 1E 9E AA"},
    {"a release after the focus went", "\x1b[57442;5u\x1b[O\x1b[57442;1:3u", "1D 9D"},
};

// foot speaks the same protocol.
inline constexpr Sent kFootReports[] = {
    {"Ctrl+Shift+Left", "\x1b[57442;5u\x1b[57441;6u\x1b[1;6D\x1b[1;6:3D", "1D 2A E0 4B E0 CB"},
    {"Alt+a", "\x1b[57443;3u\x1b[97;3u\x1b[97;3:3u\x1b[57443;1:3u", "38 1E 9E B8"},
    {"F12 repeated", "\x1b[24~\x1b[24;1:2~\x1b[24;1:3~", "58 58 D8"},
};

// alacritty: xterm's keys with every modifier.
inline constexpr Sent kAlacrittyOwn[] = {
    {"Ctrl+Delete", "\x1b[3;5~", "1D E0 53 E0 D3 9D"},
    {"Alt+Up", "\x1b[1;3A", "38 E0 48 E0 C8 B8"},
    {"Ctrl+Alt+Shift+End", "\x1b[1;8F", "2A 38 1D E0 4F E0 CF 9D B8 AA"},
};

// st: its keypad in its normal mode sends the editing keys as the editing commands they stand
// for (st's own terminfo names them), and otherwise Home and End as 1~ and 4~.
inline constexpr Sent kStKeys[] = {
    {"Delete", "\x1b[P", "E0 53 E0 D3"},
    {"Insert", "\x1b[4h", "E0 52 E0 D2"},
    {"Shift+Insert", "\x1b[4l", "2A E0 52 E0 D2 AA"},
    {"Ctrl+Insert", "\x1b[L", "1D E0 52 E0 D2 9D"},
    {"Ctrl+Delete", "\x1b[M", "1D E0 53 E0 D3 9D"},
    {"Shift+Delete", "\x1b[2K", "2A E0 53 E0 D3 AA"},
    {"Delete, application mode", "\x1b[3~", "E0 53 E0 D3"},
    {"Insert, application mode", "\x1b[2~", "E0 52 E0 D2"},
    {"Home", "\x1b[1~", "E0 47 E0 C7"},
    {"End", "\x1b[4~", "E0 4F E0 CF"},
    {"Up", "\x1bOA", "E0 48 E0 C8"},
    {"F1", "\x1bOP", "3B BB"},
    {"Ctrl+F1", "\x1b[1;5P", "1D 3B BB 9D"},
    {"Shift+F13's place, Shift+F1", "\x1b[1;2P", "2A 3B BB AA"},
    {"F12", "\x1b[24~", "58 D8"},
};

// gnome-terminal (VTE): Alt as an Esc before the key.
inline constexpr Sent kVteOwn[] = {
    {"Alt+a",
     "\x1b"
     "a",
     "38 1E 9E B8"},
    {"Ctrl+Page Down", "\x1b[6;5~", "1D E0 51 E0 D1 9D"},
    {"Shift+F12", "\x1b[24;2~", "2A 58 D8 AA"},
};

// konsole: F1 to F4 with a modifier as SS3 with the modifier's number.
inline constexpr Sent kKonsoleKeys[] = {
    {"F1", "\x1bOP", "3B BB"},
    {"Ctrl+F1", "\x1bO5P", "1D 3B BB 9D"},
    {"Shift+F2", "\x1bO2Q", "2A 3C BC AA"},
    {"Alt+F3", "\x1bO3R", "38 3D BD B8"},
    {"Ctrl+Shift+F4", "\x1bO6S", "2A 1D 3E BE 9D AA"},
    {"Home", "\x1bOH", "E0 47 E0 C7"},
    {"End", "\x1bOF", "E0 4F E0 CF"},
    {"Up", "\x1b[A", "E0 48 E0 C8"},
    {"Shift+Up", "\x1b[1;2A", "2A E0 48 E0 C8 AA"},
    {"Delete", "\x1b[3~", "E0 53 E0 D3"},
    {"Shift+Tab", "\x1b[Z", "2A 0F 8F AA"},
    {"F5", "\x1b[15~", "3F BF"},
};

// tmux (its tmux-256color entry), and send-keys with a string.
inline constexpr Sent kTmuxKeys[] = {
    {"Home", "\x1b[1~", "E0 47 E0 C7"},
    {"End", "\x1b[4~", "E0 4F E0 CF"},
    {"Up", "\x1bOA", "E0 48 E0 C8"},
    {"Up, normal mode", "\x1b[A", "E0 48 E0 C8"},
    {"Ctrl+Right", "\x1b[1;5C", "1D E0 4D E0 CD 9D"},
    {"Shift+F1", "\x1b[1;2P", "2A 3B BB AA"},
    {"Insert", "\x1b[2~", "E0 52 E0 D2"},
    {"Shift+Tab", "\x1b[Z", "2A 0F 8F AA"},
    {"F9", "\x1b[20~", "43 C3"},
    // send-keys with a string: the characters in one read.
    {"a typed string", "abc", "1E 9E 30 B0 2E AE"},
};

// screen (its screen-256color entry).
inline constexpr Sent kScreenKeys[] = {
    {"Home", "\x1b[1~", "E0 47 E0 C7"},    {"End", "\x1b[4~", "E0 4F E0 CF"},
    {"Up", "\x1bOA", "E0 48 E0 C8"},       {"Down", "\x1bOB", "E0 50 E0 D0"},
    {"Insert", "\x1b[2~", "E0 52 E0 D2"},  {"Delete", "\x1b[3~", "E0 53 E0 D3"},
    {"Page Up", "\x1b[5~", "E0 49 E0 C9"}, {"F1", "\x1bOP", "3B BB"},
    {"F12", "\x1b[24~", "58 D8"},          {"Shift+Tab", "\x1b[Z", "2A 0F 8F AA"},
};

// Where a table holds: on a plain terminal (the protocol never spoken), or once the terminal has
// taken every report flag.
enum class Mode { plain, reports };

struct Table {
    const char* terminal;
    Mode mode;
    const Sent* sent;
    std::size_t count;
};

template <std::size_t N>
constexpr Table table(const char* terminal, Mode mode, const Sent (&sent)[N]) {
    return Table{terminal, mode, sent, N};
}

inline constexpr Table kTables[] = {
    table("every terminal", Mode::plain, kTyped),
    table("xterm and most others", Mode::plain, kXtermKeys),
    table("xterm", Mode::plain, kXtermOwn),
    table("kitty", Mode::reports, kKittyReports),
    table("foot", Mode::reports, kFootReports),
    table("alacritty", Mode::plain, kAlacrittyOwn),
    table("st", Mode::plain, kStKeys),
    table("gnome-terminal", Mode::plain, kVteOwn),
    table("konsole", Mode::plain, kKonsoleKeys),
    table("tmux", Mode::plain, kTmuxKeys),
    table("screen", Mode::plain, kScreenKeys),
};

} // namespace kivtest::terminal_sequences
