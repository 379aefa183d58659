// Key scripts from any text: either good, every token of it good on its own too, or one line
// that names the first bad token by its number and as it was typed, every token before it good.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pc/host/keyscript.h"

namespace {

void Check(bool condition, const char* what, const char* why) {
    if (!condition) {
        std::fprintf(stderr, "key_script: %s (%s)\n", what, why);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string script(reinterpret_cast<const char*>(data),
                             strnlen(reinterpret_cast<const char*>(data), size));
    const std::vector<std::string> tokens = Tokens(script);
    char why[192] = "";
    if (pc::keyscript::check(script.c_str(), why, sizeof why)) {
        for (const std::string& t : tokens)
            Check(Good(t), "a good script with a bad token", t.c_str());
        return 0;
    }
    const std::string line = why;
    Check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
          "a refusal of more than one line", why);
    int number = 0;
    Check(std::sscanf(why, "KIVPC_KEYS: token %d '", &number) == 1, "a refusal that names no token",
          why);
    Check(number >= 1 && number <= static_cast<int>(tokens.size()), "a token number out of range",
          why);
    for (int i = 0; i < number - 1; ++i)
        Check(Good(tokens[static_cast<std::size_t>(i)]), "a good token came before the one named",
              why);
    Check(!Good(tokens[static_cast<std::size_t>(number - 1)]), "the token named is good", why);
    return 0;
}
