// The engine's input and timer drivers on the machine, in real time, each against a bound from
// the same run:
//  - key latency: from a scan code entering the keyboard controller (sent from a host thread,
//    as the window sends it) to Keyboard_Isr having changed keyEvent; the bound is the host's
//    own way from a thread to a signal handler on the program's thread, which every IRQ takes;
//  - terminal key latency: from a character written to the terminal (a pseudo-terminal that is
//    this program's standard input) to Keyboard_Isr having changed keyEvent with its press: the
//    terminal's signal, the keyboard's interrupt, reading and turning the character into scan
//    codes; the bound is the host's own way for such a byte: written to another pseudo-terminal
//    in raw mode whose input signals this thread, to a handler that reads it;
//  - timer jitter: how far Timer_Isr's interrupts at the engine's 60 Hz fall from the ideal grid
//    of the counter; the bound is the host waking the program's own thread at the same grid's
//    absolute deadlines.
// Every benchmark runs once a round, its bound beside it. Each iteration's time is one sample;
// after the rounds it prints each round's medians and 99th percentiles and their ratios to the
// bounds, the least and the median of the rounds' ratios, and the targets (p99 under 2 ms for a
// key, under 1 ms for the timer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kiv20/tkeybrd.h"
#include "kiv20/ttimer.h"
#include "pc/base/clock.h"
#include "pc/base/ending.h"
#include "pc/devices/keyboard.h"
#include "pc/devices/pit.h"
#include "ratio_reporter.h"

namespace {

// A terminal for standard input, made before the machine boots: the keyboard for the whole run.
struct PseudoTerminal {
    int master = -1;
    PseudoTerminal() {
        unsetenv("KIVPC_KEYS");
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
            dup2(slave, STDIN_FILENO) < 0) {
            std::perror("input_bench: no pseudo-terminal");
            std::exit(1);
        }
    }
};
__attribute__((init_priority(150))) PseudoTerminal terminal;

// The bound's terminal: raw, so that each byte is input at once, its input signalled to the
// program's thread with SIGUSR2 (the engine's terminal has SIGIO; the way through the kernel is
// the same).
struct BoundTerminal {
    int master = -1, slave = -1;
    bool Open() {
        if (master >= 0) return true;
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return false;
        f_owner_ex owner{F_OWNER_TID, gettid()};
        return fcntl(slave, F_SETOWN_EX, &owner) == 0 && fcntl(slave, F_SETSIG, SIGUSR2) == 0 &&
               fcntl(slave, F_SETFL, O_NONBLOCK | O_ASYNC) == 0;
    }
};
BoundTerminal bound;

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};
std::map<std::string, Percentiles> results;

// Results are kept under "<kind>/<round>".
void record(benchmark::State& state, const std::string& kind, int round, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    Percentiles p{us[us.size() / 2], us[us.size() * 99 / 100]};
    results[kind + "/" + std::to_string(round)] = p;
    state.counters["median_us"] = p.median_us;
    state.counters["p99_us"] = p.p99_us;
}

// ---- Key latency ----

std::atomic<std::int64_t> sent_ns{0};
std::atomic<std::int64_t> arrived_ns{0};
std::atomic<int> requests{0}; // the sender's work: each request is one byte or one signal
enum class Way { controller, terminal, signal, pty };
std::atomic<Way> way{Way::controller};
pthread_t processor;

// Stamps the moment the engine's handler has changed keyEvent.
void StampedKeyboardIsr() {
    dword before = keyEvent.theEvent;
    Keyboard_Isr();
    if (keyEvent.theEvent != before) arrived_ns.store(pc::clock::monotonic_ns());
}

void OnSignal(int) {
    arrived_ns.store(pc::clock::monotonic_ns());
}

// The byte is read, as the engine reads its terminal's, before the arrival counts.
void OnPtyInput(int) {
    char byte;
    if (read(bound.slave, &byte, 1) == 1) arrived_ns.store(pc::clock::monotonic_ns());
}

// The host side: waits a little (so the byte lands at any moment of the program's wait), then
// sends a press or a release of A, or rings the bound's signal.
void* Sender(void*) {
    unsigned seed = 1;
    bool press = true;
    for (int done = 0;;) {
        while (requests.load() == done)
            pc::clock::sleep_ms(1);
        ++done;
        seed = seed * 1103515245u + 12345u;
        pc::clock::sleep_ms(1 + (seed >> 16) % 4);
        sent_ns.store(pc::clock::monotonic_ns());
        if (way.load() == Way::controller) {
            unsigned char code = press ? 0x1E : 0x9E;
            press = !press;
            pc::keyboard::send(&code, 1);
        } else if (way.load() == Way::terminal) {
            if (write(terminal.master, "a", 1) != 1) std::abort();
        } else if (way.load() == Way::pty) {
            if (write(bound.master, "a", 1) != 1) std::abort();
        } else {
            pthread_kill(processor, SIGUSR1);
        }
    }
    return nullptr;
}

void StartSender() {
    static bool started = false;
    if (started) return;
    started = true;
    processor = pthread_self();
    pc::start_thread(Sender, nullptr);
}

// One sample: a request to the sender, then the wait until the handler stamps its arrival.
double Sample() {
    arrived_ns.store(0);
    requests.fetch_add(1);
    while (arrived_ns.load() == 0)
        pause(); // the IRQ (or the signal) ends it, and the BIOS clock's ticks besides
    return static_cast<double>(arrived_ns.load() - sent_ns.load());
}

void BM_KeyLatency(benchmark::State& state, int round) {
    StartSender();
    way = Way::controller;
    auto* keyboard = new TKeyboard;
    _dos_setvect(9, StampedKeyboardIsr);
    std::vector<double> us;
    for (auto _ : state) {
        double ns = Sample();
        us.push_back(ns / 1e3);
        state.SetIterationTime(ns / 1e9);
    }
    _dos_setvect(9, Keyboard_Isr);
    delete keyboard;
    record(state, "key", round, us);
}

// A typed character is a press and, a finger's while later, a release: each sample is the press,
// and the release is let go by before the next.
void BM_TerminalKeyLatency(benchmark::State& state, int round) {
    StartSender();
    way = Way::terminal;
    auto* keyboard = new TKeyboard;
    _dos_setvect(9, StampedKeyboardIsr);
    std::vector<double> us;
    for (auto _ : state) {
        double ns = Sample();
        us.push_back(ns / 1e3);
        state.SetIterationTime(ns / 1e9);
        while (keyEvent.theEvent != 30)
            pause();
    }
    _dos_setvect(9, Keyboard_Isr);
    delete keyboard;
    record(state, "terminal", round, us);
}

// The samples of a bound: the sender's requests reaching `handler` on `signal`.
void HostBound(benchmark::State& state, Way bound_way, int signal, void (*handler)(int),
               const char* kind, int round) {
    StartSender();
    way = bound_way;
    struct sigaction action {};
    action.sa_handler = handler;
    sigaction(signal, &action, nullptr);
    std::vector<double> us;
    for (auto _ : state) {
        double ns = Sample();
        us.push_back(ns / 1e3);
        state.SetIterationTime(ns / 1e9);
    }
    record(state, kind, round, us);
}

void BM_HostSignalLatency(benchmark::State& state, int round) {
    HostBound(state, Way::signal, SIGUSR1, OnSignal, "signal", round);
}

void BM_HostPtySignalLatency(benchmark::State& state, int round) {
    if (!bound.Open()) {
        state.SkipWithError("no pseudo-terminal for the bound");
        return;
    }
    HostBound(state, Way::pty, SIGUSR2, OnPtyInput, "pty", round);
}

// ---- Timer jitter ----

volatile std::int64_t lastTick_ns = 0;
volatile int ticks = 0;

void StampedTimerIsr() {
    lastTick_ns = pc::clock::monotonic_ns();
    ticks = ticks + 1;
    Timer_Isr();
}

// How far `at_ns` lies from the nearest point of the grid.
double OffGrid_ns(std::int64_t at_ns, std::int64_t start_ns, double period_ns) {
    double since = static_cast<double>(at_ns - start_ns);
    double late =
        since - period_ns * static_cast<double>(static_cast<std::int64_t>(since / period_ns));
    return std::min(late, period_ns - late);
}

const double kPeriod_ns = 19886 * 1e9 / pc::pit::kInputHz; // the divisor for 60 a second

void BM_TimerJitter(benchmark::State& state, int round) {
    std::int64_t start = pc::clock::monotonic_ns();
    auto* driver = new TTimerISR; // loads the divisor: the grid starts here
    TTimer timer("ticker", 1, nullptr, 100);
    _dos_setvect(8, StampedTimerIsr);
    std::vector<double> us;
    for (auto _ : state) {
        int seen = ticks;
        while (ticks == seen)
            pause();
        double ns = OffGrid_ns(lastTick_ns, start, kPeriod_ns);
        us.push_back(ns / 1e3);
        state.SetIterationTime(ns / 1e9);
    }
    _dos_setvect(8, Timer_Isr);
    delete driver;
    record(state, "timer", round, us);
}

void BM_HostSleepJitter(benchmark::State& state, int round) {
    std::int64_t start = pc::clock::monotonic_ns();
    std::uint64_t tick = 1;
    std::vector<double> us;
    for (auto _ : state) {
        pc::clock::sleep_until_ns(pc::pit::tick_time_ns(start, 19886, tick++));
        double ns = OffGrid_ns(pc::clock::monotonic_ns(), start, kPeriod_ns);
        us.push_back(ns / 1e3);
        state.SetIterationTime(ns / 1e9);
    }
    record(state, "sleep", round, us);
}

// One row a round: the engine's percentiles, the bound's, their ratios, and the target.
void Row(const char* what, const std::string& engine, const std::string& bound, int round,
         double target_us, std::vector<double>& ratios) {
    auto e = results.find(engine + "/" + std::to_string(round));
    auto b = results.find(bound + "/" + std::to_string(round));
    if (e == results.end() || b == results.end()) return;
    const Percentiles& x = e->second;
    const Percentiles& y = b->second;
    ratios.push_back(x.median_us / y.median_us);
    std::printf("  %-14s %5d %10.1f %10.1f %10.1f %10.1f %7.2f %7.2f %10.0f  %s\n", what, round,
                x.median_us, x.p99_us, y.median_us, y.p99_us, x.median_us / y.median_us,
                x.p99_us / y.p99_us, target_us, x.p99_us < target_us ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv) {
    struct Run {
        const char* name;
        void (*body)(benchmark::State&, int);
        int iterations;
    };
    const Run runs[] = {
        {"KeyLatency", BM_KeyLatency, 200},
        {"HostSignalLatency", BM_HostSignalLatency, 200},
        {"TerminalKeyLatency", BM_TerminalKeyLatency, 100},
        {"HostPtySignalLatency", BM_HostPtySignalLatency, 100},
        {"TimerJitter", BM_TimerJitter, 120}, // two seconds at 60 Hz
        {"HostSleepJitter", BM_HostSleepJitter, 120},
    };
    for (int round = 0; round < kivbench::Rounds(); ++round)
        for (const Run& r : runs)
            benchmark::RegisterBenchmark(kivbench::RoundName(r.name, round).c_str(), r.body, round)
                ->Iterations(r.iterations)
                ->UseManualTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nInput and timer drivers against the host's bounds, round by round:\n");
    std::printf("  %-14s %5s %10s %10s %10s %10s %7s %7s %10s\n", "", "round", "p50 us", "p99 us",
                "bound p50", "bound p99", "p50 x", "p99 x", "target p99");
    struct Line {
        const char* what;
        const char* engine;
        const char* bound;
        const char* boundName;
        double target_us;
        const char* note;
    };
    const Line lines[] = {
        {"key latency", "key", "signal", "a thread's signal", 2000, "a scan code from a thread"},
        {"terminal key", "terminal", "pty", "a pty byte's signal", 2000, "target 1.3x"},
        {"timer jitter", "timer", "sleep", "the host's wake-up", 1000, "off the 60 Hz grid"},
    };
    std::vector<double> ratios[3];
    for (int round = 0; round < kivbench::Rounds(); ++round)
        for (int l = 0; l < 3; ++l)
            Row(lines[l].what, lines[l].engine, lines[l].bound, round, lines[l].target_us,
                ratios[l]);
    std::printf("\nMedians against their bounds, over the rounds:\n");
    for (int l = 0; l < 3; ++l)
        kivbench::PrintSpread(lines[l].what, kivbench::SpreadOf(ratios[l]), lines[l].boundName,
                              lines[l].note);
    benchmark::Shutdown();
    return 0;
}
