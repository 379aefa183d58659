// A place in the program's code named for a diagnostic, as a DOS debugger names it from the
// program's map: addr2line reads the program's symbols and debug information. Asked only by
// rare reports (the engine's heap check), never from an interrupt handler.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pc/dos.h"

extern char** environ;

namespace {

constexpr std::size_t kSiteText = 256;

// Sites named before, so that a leak list of many objects from one line asks once.
constexpr int kKnownSites = 64;
struct Known {
    std::uintptr_t at;
    char text[kSiteText];
};
Known known[kKnownSites];
int knownCount = 0;

void copyText(char* out, std::size_t size, const char* text) {
    if (!size) return;
    const std::size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

#if defined(__EMSCRIPTEN__)
// The browser starts no other program: a site is named by its address alone.
bool askAddr2line(std::uintptr_t, char*, std::size_t) {
    return false;
}
#else
// addr2line's two lines for one address, "function\nfile:line\n"; false when it could not run.
bool askAddr2line(std::uintptr_t at, char* out, std::size_t size) {
    // The child's own /proc/self/exe would be addr2line: name this program by its path.
    char exe[4096];
    const ssize_t exeLength = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (exeLength <= 0) return false;
    exe[exeLength] = '\0';
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The machine's interrupts are signals of this process: the helper starts without them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char address[32];
    std::snprintf(address, sizeof address, "%#jx", static_cast<std::uintmax_t>(at));
    char* argv[] = {const_cast<char*>("addr2line"),
                    const_cast<char*>("-f"),
                    const_cast<char*>("-C"),
                    const_cast<char*>("-e"),
                    exe,
                    address,
                    nullptr};
    pid_t child;
    const int spawned = posix_spawnp(&child, "addr2line", &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    close(pipeFds[1]);
    std::size_t length = 0;
    if (spawned == 0) {
        for (;;) {
            ssize_t n = read(pipeFds[0], out + length, size - 1 - length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            length += static_cast<std::size_t>(n);
            if (length == size - 1) break;
        }
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(pipeFds[0]);
    out[length] = '\0';
    return spawned == 0 && length > 0;
}
#endif

// "function (file:line)", "function" without debug information; false when nothing is known.
bool nameAddress(std::uintptr_t at, char* out, std::size_t size) {
    char answer[2 * kSiteText];
    if (!askAddr2line(at, answer, sizeof answer)) return false;
    char* file = std::strchr(answer, '\n');
    if (!file) return false;
    *file++ = '\0';
    file[std::strcspn(file, "\n")] = '\0';
    // "file:12 (discriminator 1)": the line is what a reader wants.
    if (char* extra = std::strstr(file, " (discriminator")) *extra = '\0';
    const bool function = std::strcmp(answer, "??") != 0;
    const bool line = *file && std::strncmp(file, "??", 2) != 0 && !std::strstr(file, ":?") &&
                      !std::strstr(file, ":0");
    if (!function && !line) return false;
    copyText(out, size, function ? answer : file);
    if (function && line) {
        const std::size_t used = std::strlen(out);
        copyText(out + used, size - used, " (");
        copyText(out + std::strlen(out), size - std::strlen(out), file);
        copyText(out + std::strlen(out), size - std::strlen(out), ")");
    }
    return true;
}

} // namespace

void dos::describe_code(const void* site, char* out, std::size_t size) {
    const auto at = reinterpret_cast<std::uintptr_t>(site);
    // No code lies in the first page: a caller that could not learn the address says so.
    if (at < 4096) {
        copyText(out, size, "an unknown place");
        return;
    }
    for (int i = 0; i < knownCount; ++i)
        if (known[i].at == at) {
            copyText(out, size, known[i].text);
            return;
        }
    // A return address is the instruction after the call: the call's line is one byte before.
    char text[kSiteText];
    if (!nameAddress(at - 1, text, sizeof text))
        std::snprintf(text, sizeof text, "%#jx", static_cast<std::uintmax_t>(at));
    if (knownCount < kKnownSites) {
        known[knownCount].at = at;
        copyText(known[knownCount].text, sizeof known[knownCount].text, text);
        ++knownCount;
    }
    copyText(out, size, text);
}
