#include "pc/base/fault.h"

#if !defined(__EMSCRIPTEN__)
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include <cstring>

#include "pc/base/ending.h"

#if !defined(__EMSCRIPTEN__)
extern "C" void* __libc_stack_end; // the C library's: where the start-up's frames begin
#endif

namespace pc::fault {
namespace {

constexpr int kMaxDescribers = 8;
#if !defined(__EMSCRIPTEN__)
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Below the stack's lowest allowed address the kernel keeps a gap of 1 MB; a fault this close
// to the limit is the stack running out.
constexpr std::uintptr_t kBelowStackLimit = 2 << 20;
constexpr std::uintptr_t kNearStackLimit = 256 << 10;
// Page-fault error code bits, as the processor reports them.
constexpr unsigned long kPageFaultWrite = 0b0'0010;
constexpr unsigned long kPageFaultFetch = 0b1'0000;
#endif

Describer describers[kMaxDescribers] = {};
int describerCount = 0;
void (*contextOf)(Line&) = nullptr;
bool installed = false;

#if !defined(__EMSCRIPTEN__)
// Enough for the handler, the restorers and a sanitizer's instrumented frames.
alignas(16) unsigned char alternateStack[128 * 1024];
pid_t processorThread = 0;
std::uintptr_t stackLow = 0; // the lowest address the program's stack may grow to
std::uintptr_t stackTop = 0;

enum class Access { read, write, jump };

struct Registers {
    std::uintptr_t sp = 0;
    std::uintptr_t ip = 0;
    unsigned long error = 0;
};

Registers registersOf(void* context) {
    Registers r;
#if defined(__x86_64__)
    const greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    r.sp = static_cast<std::uintptr_t>(g[REG_RSP]);
    r.ip = static_cast<std::uintptr_t>(g[REG_RIP]);
    r.error = static_cast<unsigned long>(g[REG_ERR]);
#else
    (void)context;
#endif
    return r;
}

// The main thread's stack as the C library finds it, without its reading of the whole
// /proc/self/maps (a twentieth of a start-up): the kernel puts the program's file name at the
// very top of the stack's mapping, from where the stack may grow down by its limit; the part in
// use starts at the page above the start-up's frames. False when the limit is unlimited.
bool mainThreadStack() {
    const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    rlimit limit{};
    if (!name || !__libc_stack_end || getrlimit(RLIMIT_STACK, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY)
        return false;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto pageAbove = [page](std::uintptr_t a) { return (a + page - 1) / page * page; };
    const std::uintptr_t mappingEnd =
        pageAbove(reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1);
    stackLow = mappingEnd - limit.rlim_cur;
    stackTop = pageAbove(reinterpret_cast<std::uintptr_t>(__libc_stack_end) + 1);
    return true;
}

void recordStack() {
    processorThread = static_cast<pid_t>(syscall(SYS_gettid));
    if (processorThread == getpid() && mainThreadStack()) return;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        stackLow = reinterpret_cast<std::uintptr_t>(low);
        stackTop = stackLow + size;
    }
    pthread_attr_destroy(&attr);
}

bool onProgramThread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == processorThread;
}

bool inStackGap(std::uintptr_t address) {
    return stackLow && address + kBelowStackLimit >= stackLow && address < stackTop;
}

bool nearStackLimit(std::uintptr_t sp) {
    return stackLow && sp >= stackLow && sp < stackLow + kNearStackLimit;
}

// The program's stack ran out: an access in the gap below it, or a signal the kernel could not
// push onto it (a fault that reports no address, with the stack pointer at the limit).
bool stackOverflowed(const siginfo_t* info, const Registers& r) {
    if (!onProgramThread()) return false;
    if (info->si_code == SI_KERNEL) return nearStackLimit(r.sp);
    return inStackGap(reinterpret_cast<std::uintptr_t>(info->si_addr));
}

void addAccess(Line& line, Access access, std::uintptr_t address) {
    line.add(access == Access::write  ? "write to 0x"
             : access == Access::jump ? "jump to 0x"
                                      : "read from 0x");
    line.hex(address, 5);
}

// What the host says when no part of the machine owns the address.
void addHostReason(Line& line, int signal, int code, Access access) {
    if (signal == SIGBUS)
        line.add(", which is mapped but has no memory behind it");
    else if (code == SEGV_MAPERR)
        line.add(", where no memory is mapped");
    else if (access == Access::write)
        line.add(", which is read-only");
    else if (access == Access::jump)
        line.add(", which holds no code");
    else
        line.add(", which the program may not read");
}

void describeAccess(Line& line, int signal, const siginfo_t* info, const Registers& r) {
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    Access access = (r.error & kPageFaultFetch)   ? Access::jump
                    : (r.error & kPageFaultWrite) ? Access::write
                                                  : Access::read;
    addAccess(line, access, address);
    for (int i = 0; i < describerCount; ++i)
        if (describers[i](line, address, access == Access::write)) return;
    addHostReason(line, signal, info->si_code, access);
}

void describe(Line& line, int signal, const siginfo_t* info, const Registers& r) {
    if (stackOverflowed(info, r)) {
        line.add("the program's stack overflowed");
    } else if (signal == SIGFPE) {
        line.add(info->si_code == FPE_INTDIV ? "the program divided by zero at 0x"
                                             : "the program's arithmetic faulted at 0x");
        line.hex(r.ip, 5);
    } else if (signal == SIGILL) {
        line.add("the program ran an invalid instruction at 0x");
        line.hex(r.ip, 5);
    } else if (info->si_code == SI_KERNEL) {
        // A general protection fault: an address no processor can form, or a privileged
        // instruction.
        line.add("the processor refused the instruction at 0x");
        line.hex(r.ip, 5);
    } else {
        describeAccess(line, signal, info, r);
    }
}

// Sent from outside (kill, or abort from inside): the signal's own ending, with the host put
// back first.
[[noreturn]] void endBySignal(int signal) {
    run_restorers();
    struct sigaction original {};
    original.sa_handler = SIG_DFL;
    sigemptyset(&original.sa_mask);
    sigaction(signal, &original, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal); // not reached: the default action ends the program
}

void onFault(int signal, siginfo_t* info, void* context) {
    if (info->si_code <= 0 || signal == SIGABRT) endBySignal(signal);
    Registers r = registersOf(context);
    Line line;
    line.add("kivpc: ");
    describe(line, signal, info, r);
    if (contextOf && onProgramThread()) contextOf(line); // host threads run no handlers
    line.add("\n");
    run_restorers();
    ssize_t ignored = write(STDERR_FILENO, line.text, line.length);
    (void)ignored;
    _exit(1);
}

#endif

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

void Line::dec(unsigned long value) {
    char d[20];
    int n = 0;
    do {
        d[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 20);
    while (n > 0 && length < sizeof text - 1)
        text[length++] = d[--n];
}

// In the browser nothing faults: a stray access reads or writes plain memory.
void install() {
    if (installed) return;
    installed = true;
#if !defined(__EMSCRIPTEN__)
    recordStack();
    stack_t alternate{};
    alternate.ss_sp = alternateStack;
    alternate.ss_size = sizeof alternateStack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask); // nothing, interrupts least of all, breaks into the last words
    for (int s : kFaultSignals)
        sigaction(s, &action, nullptr);
#endif
}

void add_describer(Describer describer) {
    for (int i = 0; i < describerCount; ++i)
        if (describers[i] == describer) return;
    if (describerCount < kMaxDescribers) describers[describerCount++] = describer;
}

void set_context(void (*context)(Line&)) {
    contextOf = context;
}

} // namespace pc::fault
