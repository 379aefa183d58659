// The video card's two costs that a banked driver pays: a bank switch (VBE 4F05h, through DPMI
// 0300h as a real-mode call and through int386 straight from protected mode), and a switch
// followed by writing the 64 KB window. The floors run in the same rounds: a bare remapping of a
// 64 KB window of a shared-memory object (one mmap(MAP_FIXED) that nothing then touches; with
// the write, each page then faults on its first touch), the write into the window alone, and
// memset of 64 KB of ordinary memory. After the rounds it prints the least and the median of
// each round's ratios.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bare_remap.h"
#include "pc/dos.h"
#include "pc/firmware/dpmi.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kWindow = 64 * 1024;

void SetMode(unsigned mode) {
    REGS r{};
    r.w.ax = 0x4F02;
    r.w.bx = static_cast<unsigned short>(mode);
    int386(0x10, &r, &r);
    if (r.w.ax != 0x004F) {
        std::fprintf(stderr, "mode %x refused\n", mode);
        std::exit(1);
    }
}

pc::dpmi::RealModeCall call; // static: below 4 GB, where EDI points

void BM_BankSwitchThroughDpmi(benchmark::State& state) {
    SetMode(0x101);
    unsigned bank = 0;
    for (auto _ : state) {
        call = {};
        call.eax = 0x4F05;
        call.edx = bank;
        REGS r{};
        SREGS s{};
        segread(&s);
        r.w.ax = 0x0300;
        r.h.bl = 0x10;
        r.x.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&call));
        int386x(0x31, &r, &r, &s);
        benchmark::ClobberMemory();
        bank ^= 1;
    }
    if ((call.eax & 0xFFFF) != 0x004F) state.SkipWithError("4F05h refused");
}

void BM_BankSwitchDirect(benchmark::State& state) {
    SetMode(0x101);
    unsigned bank = 0;
    REGS r{};
    for (auto _ : state) {
        r = {};
        r.w.ax = 0x4F05;
        r.w.dx = static_cast<unsigned short>(bank);
        int386(0x10, &r, &r);
        benchmark::DoNotOptimize(r.w.ax);
        bank ^= 1;
    }
    if (r.w.ax != 0x004F) state.SkipWithError("4F05h refused");
}

// The plain remapping, and with the fill after it, as the switch-and-write below does.
void BM_RemapOnly(benchmark::State& state) {
    kivbench::BareRemap(state, false);
}
void BM_RemapAndWrite(benchmark::State& state) {
    kivbench::BareRemap(state, true);
}
// The page tables made by the remapping itself instead of a fault a page.
void BM_RemapPopulatedAndWrite(benchmark::State& state) {
    kivbench::BareRemap(state, true, MAP_POPULATE);
}

void BM_WriteWindow(benchmark::State& state) {
    SetMode(0x101);
    auto* window = reinterpret_cast<unsigned char*>(0xA0000);
    unsigned char value = 0;
    for (auto _ : state) {
        std::memset(window, ++value, kWindow);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
}

// What a banked clear does for each bank: map it, then fill all of it.
void BM_SwitchAndWrite(benchmark::State& state) {
    SetMode(0x101);
    auto* window = reinterpret_cast<unsigned char*>(0xA0000);
    unsigned bank = 0;
    for (auto _ : state) {
        REGS r{};
        r.w.ax = 0x4F05;
        r.w.dx = static_cast<unsigned short>(bank);
        int386(0x10, &r, &r);
        std::memset(window, static_cast<int>(bank), kWindow);
        benchmark::ClobberMemory();
        bank = (bank + 1) % 32;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
}

void BM_memset(benchmark::State& state) {
    static unsigned char memory[kWindow];
    unsigned char value = 0;
    for (auto _ : state) {
        std::memset(memory, ++value, kWindow);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
}

} // namespace

int main(int argc, char** argv) {
    kivbench::RegisterRounds({{"BankSwitchThroughDpmi", BM_BankSwitchThroughDpmi},
                              {"BankSwitchDirect", BM_BankSwitchDirect},
                              {"RemapOnly", BM_RemapOnly},
                              {"RemapAndWrite", BM_RemapAndWrite},
                              {"RemapPopulatedAndWrite", BM_RemapPopulatedAndWrite},
                              {"WriteWindow", BM_WriteWindow},
                              {"SwitchAndWrite", BM_SwitchAndWrite},
                              {"memset", BM_memset}});
    return kivbench::RunWithRatios(argc, argv, [](const kivbench::RatioReporter& r) {
        std::printf("\nVideo card, against floors measured in the same rounds:\n");
        r.PrintRoundRatio("BankSwitchDirect", "RemapOnly",
                          "a switch by int386 on 10h against a bare remap nothing touches");
        r.PrintRoundRatio("BankSwitchThroughDpmi", "RemapOnly", "the same as a real-mode call");
        r.PrintRoundRatio("SwitchAndWrite", "RemapAndWrite",
                          "a switch and a 64 KB write against a bare remap and the write");
        r.PrintRoundRatio("SwitchAndWrite", "WriteWindow",
                          "a switch and a 64 KB write against the write alone");
        r.PrintRoundRatio("SwitchAndWrite", "RemapPopulatedAndWrite",
                          "the same against a remap that makes its page tables");
        r.PrintRoundRatio("WriteWindow", "memset", "64 KB into the window against plain memory");
    });
}
