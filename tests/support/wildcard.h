// Matches a whole text against a pattern in which `*` stands for any run of characters within
// one line (none too) and `#` for one or more hexadecimal digits; everything else stands for
// itself. (std::regex trips the compiler's warnings in the sanitizer build.)
#pragma once

#include <cctype>
#include <string_view>

namespace kivtest {

inline bool wildcard_match(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return text.empty();
    const char p = pattern.front();
    if (p == '*') {
        for (std::size_t n = 0;; ++n) {
            if (wildcard_match(text.substr(n), pattern.substr(1))) return true;
            if (n == text.size() || text[n] == '\n') return false;
        }
    }
    if (p == '#') {
        std::size_t n = 0;
        while (n < text.size() && std::isxdigit(static_cast<unsigned char>(text[n])))
            ++n;
        for (; n > 0; --n)
            if (wildcard_match(text.substr(n), pattern.substr(1))) return true;
        return false;
    }
    return !text.empty() && text.front() == p && wildcard_match(text.substr(1), pattern.substr(1));
}

// True when the pattern matches some whole lines of the text, or a part of one line.
inline bool wildcard_contains(std::string_view text, std::string_view pattern) {
    for (std::size_t at = 0; at <= text.size(); ++at)
        for (std::size_t end = at; end <= text.size(); ++end)
            if (wildcard_match(text.substr(at, end - at), pattern)) return true;
    return false;
}

} // namespace kivtest
