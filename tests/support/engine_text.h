// An engine message as the output routines write it: on standard output, and in DEBUG.LOG.
#pragma once

#include <string>

namespace kivtest {

// Up to the message's zero byte, each '~' as a new line, nothing added.
inline std::string printed(const std::string& message) {
    std::string text;
    for (char c : message) {
        if (c == '\0') break;
        text += c == '~' ? '\n' : c;
    }
    return text;
}

// Each line that a '~' ends, with CR LF; what follows the last '~' is not written.
inline std::string logged(const std::string& message) {
    std::string text, line;
    for (char c : message) {
        if (c == '\0') break;
        if (c != '~') {
            line += c;
            continue;
        }
        text += line + "\r\n";
        line.clear();
    }
    return text;
}

} // namespace kivtest
