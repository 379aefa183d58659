// The engine's input and timer drivers on the machine, in real time, each against a bound from
// the same run:
//  - key latency: from a scan code entering the keyboard controller (sent from a host thread,
//    as the window sends it) to Keyboard_Isr having changed keyEvent; the bound is the host's
//    own way from a thread to a signal handler on the program's thread, which every IRQ takes;
//  - terminal key latency: from a character written to the terminal (a pseudo-terminal that is
//    this program's standard input) to Keyboard_Isr having changed keyEvent with its press: the
//    terminal's signal, the keyboard's interrupt, reading and turning the character into scan
//    codes; against the same bound;
//  - timer jitter: how far Timer_Isr's interrupts at the engine's 60 Hz fall from the ideal grid
//    of the counter; the bound is the host waking the program's own thread at the same grid's
//    absolute deadlines.
// Each iteration's time is one sample; after the runs it prints the medians and 99th
// percentiles, their ratios to the bounds, and the targets (p99 under 2 ms for a key, under
// 1 ms for the timer).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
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

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};
std::map<std::string, Percentiles> results;

void record(benchmark::State& state, const std::string& kind, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    Percentiles p{us[us.size() / 2], us[us.size() * 99 / 100]};
    results[kind] = p;
    state.counters["median_us"] = p.median_us;
    state.counters["p99_us"] = p.p99_us;
}

// ---- Key latency ----

std::atomic<std::int64_t> sent_ns{0};
std::atomic<std::int64_t> arrived_ns{0};
std::atomic<int> requests{0}; // the sender's work: each request is one byte or one signal
enum class Way { controller, terminal, signal };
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

void BM_KeyLatency(benchmark::State& state) {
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
    record(state, "key", us);
}

// A typed character is a press and, a finger's while later, a release: each sample is the press,
// and the release is let go by before the next.
void BM_TerminalKeyLatency(benchmark::State& state) {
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
    record(state, "terminal", us);
}

void BM_HostSignalLatency(benchmark::State& state) {
    StartSender();
    way = Way::signal;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGUSR1, &action, nullptr);
    std::vector<double> us;
    for (auto _ : state) {
        double ns = Sample();
        us.push_back(ns / 1e3);
        state.SetIterationTime(ns / 1e9);
    }
    record(state, "signal", us);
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

void BM_TimerJitter(benchmark::State& state) {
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
    record(state, "timer", us);
}

void BM_HostSleepJitter(benchmark::State& state) {
    std::int64_t start = pc::clock::monotonic_ns();
    std::uint64_t tick = 1;
    std::vector<double> us;
    for (auto _ : state) {
        pc::clock::sleep_until_ns(pc::pit::tick_time_ns(start, 19886, tick++));
        double ns = OffGrid_ns(pc::clock::monotonic_ns(), start, kPeriod_ns);
        us.push_back(ns / 1e3);
        state.SetIterationTime(ns / 1e9);
    }
    record(state, "sleep", us);
}

BENCHMARK(BM_KeyLatency)->Iterations(300)->UseManualTime();
BENCHMARK(BM_TerminalKeyLatency)->Iterations(100)->UseManualTime();
BENCHMARK(BM_HostSignalLatency)->Iterations(300)->UseManualTime();
BENCHMARK(BM_TimerJitter)->Iterations(240)->UseManualTime(); // four seconds at 60 Hz
BENCHMARK(BM_HostSleepJitter)->Iterations(240)->UseManualTime();

void Row(const char* what, const char* engine, const char* bound, double target_us) {
    auto e = results.find(engine);
    auto b = results.find(bound);
    if (e == results.end() || b == results.end()) return;
    const Percentiles& x = e->second;
    const Percentiles& y = b->second;
    std::printf("  %-14s %10.1f %10.1f %10.1f %10.1f %7.2f %7.2f %10.0f  %s\n", what, x.median_us,
                x.p99_us, y.median_us, y.p99_us, x.median_us / y.median_us, x.p99_us / y.p99_us,
                target_us, x.p99_us < target_us ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nInput and timer drivers against the host's bounds (same run):\n");
    std::printf("  %-14s %10s %10s %10s %10s %7s %7s %10s\n", "", "p50 us", "p99 us", "bound p50",
                "bound p99", "p50 x", "p99 x", "target p99");
    Row("key latency", "key", "signal", 2000);
    Row("terminal key", "terminal", "signal", 2000);
    Row("timer jitter", "timer", "sleep", 1000);
    benchmark::Shutdown();
    return 0;
}
