#include "pc/web/web_host.h"

#include <emscripten/emscripten.h>

#include <atomic>
#include <cstdint>

#include "pc/base/clock.h"
#include "pc/devices/cpu.h"

namespace pc::web_host {
namespace {

std::atomic<unsigned> safePointCount{0};
std::atomic<bool> up{false};

std::int64_t browserNow_ns() {
    // performance.now in the worker: microseconds on a cross-origin-isolated page.
    return static_cast<std::int64_t>(emscripten_get_now() * 1e6);
}

// The browser's clock as the machine's. Its one alarm is a deadline that the safe points and
// the waits look at; a wait sleeps until that deadline, its own, or the page's next event.
class BrowserClock final : public clock::Source {
public:
    std::int64_t now_ns() override { return browserNow_ns(); }
    std::int64_t realtime_ns() override {
        return static_cast<std::int64_t>(emscripten_date_now() * 1e6);
    }
    void sleep_until_ns(std::int64_t deadline_ns) override {
        for (std::int64_t now; (now = now_ns()) < deadline_ns;) {
            safe_point();
            cpu::wait_for_lines(earliest(deadline_ns) - now);
        }
        safe_point();
    }
    void pause_until_ns(std::int64_t deadline_ns, const sigset_t&) override {
        const std::int64_t now = now_ns();
        if (!alarmDue(now)) cpu::wait_for_lines(earliest(deadline_ns) - now);
        takeAlarm(now_ns());
    }
    void set_alarm(std::int64_t deadline_ns) override { alarm_ns_ = deadline_ns; }

    // The alarm's deadline has come: its line waits for the interrupt flag.
    void takeAlarm(std::int64_t now) {
        if (!alarmDue(now)) return;
        alarm_ns_ = clock::kNoAlarm;
        cpu::alarm_arrived();
    }

private:
    bool alarmDue(std::int64_t now) const {
        return alarm_ns_ != clock::kNoAlarm && now >= alarm_ns_;
    }
    std::int64_t earliest(std::int64_t deadline_ns) const {
        return alarm_ns_ != clock::kNoAlarm && alarm_ns_ < deadline_ns ? alarm_ns_ : deadline_ns;
    }

    std::int64_t alarm_ns_ = clock::kNoAlarm;
};
BrowserClock browserClock;

} // namespace

void boot() {
    clock::set_host_source(&browserClock);
    cpu::set_safe_point(safe_point);
    up.store(true);
}

bool booted() {
    return up.load();
}

void safe_point() {
    safePointCount.fetch_add(1, std::memory_order_relaxed);
    // A test's driven clock keeps its own alarm; only the browser's is looked at here.
    if (&clock::machine() == &browserClock) browserClock.takeAlarm(browserNow_ns());
    cpu::deliver_pending();
}

unsigned safe_points() {
    return safePointCount.load(std::memory_order_relaxed);
}

void wake() {
    cpu::wake();
}

} // namespace pc::web_host
