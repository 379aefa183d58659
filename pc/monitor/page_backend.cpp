// The monitor in the browser: the page is the window. It draws the card's picture itself, from
// the card's published state, and hands its mouse and takes the speaker's tone through the page
// link (page_link.h), which this backend looks at on the machine's clock.
#include "pc/base/clock.h"
#include "pc/monitor/monitor.h"
#include "pc/monitor/page_link.h"

namespace pc::monitor {
namespace {

// Often enough that a tone starts and stops within a few milliseconds of its port writes.
constexpr std::int64_t kLookEvery_ns = 4'000'000;

class PageBackend final : public Backend {
public:
    const char* name() const override { return "page"; }
    void stop() override { clock::remove_event(look_); }

    void start() {
        if (look_ != clock::kNoEvent) return;
        look_ = clock::add_event("the page", lookDue, lookDue);
        clock::schedule(look_, clock::machine().now_ns());
    }

private:
    static void lookDue();
    clock::EventId look_ = clock::kNoEvent;
};
PageBackend page;

void PageBackend::lookDue() {
    page_link::exchange();
    clock::schedule(page.look_, clock::machine().now_ns() + kLookEvery_ns);
}

} // namespace

Backend* window_backend() {
    page.start();
    return &page;
}

} // namespace pc::monitor
