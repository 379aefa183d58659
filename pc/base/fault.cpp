#include "pc/base/fault.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include "pc/base/ending.h"

namespace pc::fault {
namespace {

constexpr int kMaxDescribers = 8;
Describer describers[kMaxDescribers] = {};
int describerCount = 0;
bool installed = false;
struct sigaction previousSegv {};

void onFault(int signal, siginfo_t* info, void* context) {
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    bool writing = false;
#if defined(__x86_64__)
    writing = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2; // page fault W
#else
    (void)context;
#endif
    Line line;
    line.add("kivpc: ");
    line.add(writing ? "write to 0x" : "read from 0x");
    line.hex(address, 5);
    int i = 0;
    while (i < describerCount && !describers[i](line, address, writing))
        ++i;
    if (i == describerCount) {
        sigaction(signal, &previousSegv, nullptr); // not ours: the fault happens again there
        return;
    }
    line.add("\n");
    run_restorers();
    ssize_t ignored = write(STDERR_FILENO, line.text, line.length);
    (void)ignored;
    _exit(1);
}

} // namespace

void Line::add(const char* s) {
    while (*s && length < sizeof text - 1)
        text[length++] = *s++;
}

void Line::hex(unsigned long value, int digits) {
    char d[16];
    int n = 0;
    do {
        d[n++] = "0123456789ABCDEF"[value & 15];
        value >>= 4;
    } while ((value || n < digits) && n < 16);
    while (n > 0 && length < sizeof text - 1)
        text[length++] = d[--n];
}

void install() {
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
}

void add_describer(Describer describer) {
    if (describerCount < kMaxDescribers) describers[describerCount++] = describer;
}

} // namespace pc::fault
