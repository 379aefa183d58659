// A child process for the file tests, optionally as an unprivileged user: root may write
// anywhere, so what another user can and cannot do is tried in a child that is that user.
#pragma once

#include <functional>
#include <sys/resource.h>
#include <sys/types.h>

namespace talun_test {

// The unprivileged user that the tests become.
constexpr uid_t Nobody = 65534;

// Runs `body` in a child process, bounded in time, and gives its exit status (-1 when it did
// not exit by itself). With `asNobody` the child becomes user nobody first when the tests run as
// root; `sizeLimit` (0 for none) stops its writes at that many bytes.
int inChild(bool asNobody, rlim_t sizeLimit, const std::function<int()>& body);

// The exit status of `body` run as user nobody; the tests that need it run only as root.
inline int asNobody(const std::function<int()>& body) {
    return inChild(true, 0, body);
}

} // namespace talun_test
