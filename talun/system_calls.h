// The file layer's two helpers around system calls, shared by its modules.
#pragma once

#include <cerrno>
#include <cstring>

#include <QString>

namespace talun {

// Repeats a system call that a signal broke off (the stop signals are caught, not fatal).
template <typename Call> auto retryOnEintr(Call call) {
    decltype(call()) r;
    do
        r = call();
    while (r == -1 && errno == EINTR);
    return r;
}

// The system's reason for `error`, as the user's messages show it.
inline QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace talun
