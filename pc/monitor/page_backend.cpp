// The monitor in the browser: the page is the window. It draws the card's picture itself, from
// the card's published state (page_link.cpp), so the backend has nothing to start or stop.
#include "pc/monitor/monitor.h"

namespace pc::monitor {
namespace {

class PageBackend final : public Backend {
public:
    const char* name() const override { return "page"; }
    void stop() override {}
};
PageBackend page;

} // namespace

Backend* window_backend() {
    return &page;
}

} // namespace pc::monitor
