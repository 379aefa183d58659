// The monitor's work for each presented frame of a 1024 x 768 mode: the picture drawn as palette
// indices, compared with the one on show, and scaled into the window's 32-bit pixels (at 1:1, and
// twice over as in full screen on a large display). The bound is memcpy of the window's pixels,
// the least any presentation must move, measured in the same run. After the runs it prints each
// frame's time as a multiple of that bound and as a share of one 70 Hz refresh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pc/monitor/monitor_image.h"
#include "ratio_reporter.h"

namespace {

namespace mi = pc::monitor_image;

constexpr unsigned kWidth = 1024;
constexpr unsigned kHeight = 768;

// Two screens of video memory that differ everywhere, so every frame has something to present.
struct Scene {
    std::vector<std::uint8_t> memory[2];
    std::vector<std::uint8_t> pixels[2];
    mi::Image images[2];
    pc::psf_font::Font font;
    std::vector<std::uint32_t> window;
    std::vector<unsigned> columns;
    std::uint32_t colours[256];

    explicit Scene(unsigned times)
        : window(std::size_t{kWidth} * times * kHeight * times), columns(kWidth * times) {
        for (int s = 0; s < 2; ++s) {
            memory[s].resize(std::size_t{kWidth} * kHeight);
            for (std::size_t i = 0; i < memory[s].size(); ++i)
                memory[s][i] = static_cast<std::uint8_t>(i * 13 + i / kWidth + s);
            pixels[s].resize(mi::kMaxPixels);
            images[s].pixels = pixels[s].data();
        }
        for (unsigned i = 0; i < 256; ++i)
            colours[i] = i * 0x010101u;
        for (auto& glyph : font.glyphs)
            for (unsigned r = 0; r < 16; ++r)
                glyph[r] = static_cast<std::uint8_t>(r * 37);
    }

    pc::scanout::Picture graphics(int s) const {
        pc::scanout::Picture p;
        p.kind = pc::scanout::Kind::graphics;
        p.width = kWidth;
        p.height = kHeight;
        p.pitch_bytes = kWidth;
        p.first = memory[s].data();
        p.readable_bytes = memory[s].size();
        return p;
    }

    // One refresh of the monitor's thread: draw, compare, and present when changed.
    void refresh(const pc::scanout::Picture& picture, int next, unsigned times) {
        mi::render(picture, font, {}, &images[next]);
        if (mi::same(images[next], images[1 - next])) return;
        mi::Placement where = mi::place(images[next].width, kWidth * times, kHeight * times);
        mi::scale(images[next], where,
                  {window.data(), kWidth * times, kHeight * times, kWidth * times * 4, colours, 0},
                  columns.data());
    }
};

void BM_PresentedFrame(benchmark::State& state) {
    const auto times = static_cast<unsigned>(state.range(0));
    Scene scene(times);
    int next = 0;
    for (auto _ : state) {
        scene.refresh(scene.graphics(next), next, times);
        benchmark::ClobberMemory();
        next = 1 - next;
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(scene.window.size() * 4));
}

// A refresh with nothing new: drawn and compared, not presented.
void BM_UnchangedRefresh(benchmark::State& state) {
    Scene scene(1);
    scene.refresh(scene.graphics(0), 1, 1);
    for (auto _ : state) {
        scene.refresh(scene.graphics(0), 0, 1);
        benchmark::ClobberMemory();
    }
}

void BM_memcpyWindow(benchmark::State& state) {
    const auto times = static_cast<unsigned>(state.range(0));
    std::vector<std::uint32_t> from(std::size_t{kWidth} * times * kHeight * times, 0x123456);
    std::vector<std::uint32_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(from.size() * 4));
}

BENCHMARK(BM_PresentedFrame)->Arg(1)->Arg(2);
BENCHMARK(BM_UnchangedRefresh);
BENCHMARK(BM_memcpyWindow)->Arg(1)->Arg(2);

// Per refresh: the time, the time over the memcpy bound, and the share of a 70 Hz refresh.
void PrintFrameCosts(const kivbench::RatioReporter& r) {
    constexpr double kRefresh_s = 1.0 / 70;
    std::printf("\nThe monitor at %u x %u, per refresh (same run):\n", kWidth, kHeight);
    std::printf("  %-34s %10s %14s %12s\n", "", "time", "x memcpy bound", "of 70 Hz");
    auto line = [&](const char* what, const char* name, const char* bound) {
        const double t = r.Seconds(name), b = r.Seconds(bound);
        if (t <= 0 || b <= 0) return;
        std::printf("  %-34s %8.0f us %14.2f %11.1f%%\n", what, t * 1e6, t / b,
                    100 * t / kRefresh_s);
    };
    line("presented frame, 1024 x 768 window", "PresentedFrame/1", "memcpyWindow/1");
    line("presented frame, 2048 x 1536 window", "PresentedFrame/2", "memcpyWindow/2");
    line("unchanged refresh (not presented)", "UnchangedRefresh", "memcpyWindow/1");
}

} // namespace

int main(int argc, char** argv) {
    return kivbench::RunWithRatios(argc, argv, PrintFrameCosts);
}
