#include "child.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talun_test {

int inChild(bool asNobody, rlim_t sizeLimit, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        if (asNobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            ::_exit(90);
        // Nobody keeps a run journal of its own, which it can write and which goes with it.
        QByteArray state;
        if (asNobody && ::geteuid() == Nobody) {
            char folder[] = "/tmp/talun-nobody-state-XXXXXX";
            if (!::mkdtemp(folder)) ::_exit(92);
            state = folder;
            ::setenv("XDG_STATE_HOME", folder, 1);
        }
        if (sizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{sizeLimit, sizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(91);
        }
        const int status = body();
        if (!state.isEmpty()) QDir(QFile::decodeName(state)).removeRecursively();
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace talun_test
