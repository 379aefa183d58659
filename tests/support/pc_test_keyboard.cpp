// In-process keyboard tests type through the machine's own keys API; a key script that ends at
// once keeps the terminal out of it when the tests run from one.
#include <cstdlib>

namespace {
struct QuietKeyboard {
    QuietKeyboard() { setenv("KIVPC_KEYS", "wait:0", 1); }
};
__attribute__((init_priority(150))) QuietKeyboard quietKeyboard;
} // namespace
