#include "recovery.h"

#include "fileio.h"
#include "journal.h"

#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace talun {

namespace {

// Whether `now` is what an in-place write of `fresh` over `old` leaves when it is cut short: the
// new bytes from the start, then the old ones beyond them, or the new bytes alone.
bool interruptedWrite(const QByteArray& now, const QByteArray& old, const QByteArray& fresh) {
    qsizetype prefix = 0;
    const qsizetype most = std::min(now.size(), fresh.size());
    while (prefix < most && now[prefix] == fresh[prefix])
        ++prefix;
    return now.mid(prefix) == old.mid(prefix);
}

QString quoted(const QByteArray& path) {
    return QFile::decodeName(path);
}

// Left as it is, with its old text kept where the user can take it.
JournalOutcome leftAlone(const JournalEntry& entry, const QString& why) {
    JournalOutcome outcome{JournalOutcome::LeftAlone, entry.shownAs, why, {}};
    outcome.kept = keepForUser(entry.name, entry.oldBytes);
    outcome.text += outcome.kept.isEmpty()
                        ? QStringLiteral("; its text from before that run could not be kept")
                        : QStringLiteral("; its text from before that run is kept in %1")
                              .arg(quoted(outcome.kept));
    return outcome;
}

struct EntryResult {
    EntryEnd end;
    std::optional<JournalOutcome> outcome; // nothing to tell where nothing was amiss
};

EntryResult recoverInPlace(const JournalEntry& entry) {
    const QString stopped = QStringLiteral("a run stopped while writing it");
    try {
        SourceFile file(entry.folder + '/' + entry.name);
        if (!(file.identity() == entry.file))
            return {EntryEnd::LeftAlone,
                    leftAlone(entry, stopped + QStringLiteral(", and another file has taken its "
                                                              "name since: left as it is"))};
        bool complete = false;
        const QByteArray now =
            file.read(std::max(entry.oldBytes.size(), entry.newBytes.size()) + 1, &complete);
        if (now == entry.newBytes) return {EntryEnd::Written, std::nullopt};
        if (now == entry.oldBytes) return {EntryEnd::Reverted, std::nullopt};
        if (!complete || !interruptedWrite(now, entry.oldBytes, entry.newBytes))
            return {EntryEnd::LeftAlone,
                    leftAlone(entry, stopped + QStringLiteral(", and it has changed since: left "
                                                              "as it is"))};
        file.replaceContent(entry.oldBytes);
        return {EntryEnd::PutBack,
                JournalOutcome{JournalOutcome::PutBack,
                               entry.shownAs,
                               stopped + QStringLiteral("; its text from before that run was put "
                                                        "back"),
                               {}}};
    } catch (const FileError& e) {
        return {EntryEnd::LeftAlone,
                leftAlone(entry, stopped + QStringLiteral(", and it cannot be put back now: %1")
                                               .arg(e.reason()))};
    }
}

// The hidden file beside the file goes, provided it is still the one that was looked at and no
// other program has it open for writing (its read lease can be had).
bool removeHidden(int folder, const QByteArray& name, int fd, const struct stat& seen) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) return false;
    struct stat now;
    const bool same = ::fstatat(folder, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      now.st_dev == seen.st_dev && now.st_ino == seen.st_ino &&
                      now.st_size == seen.st_size && now.st_nlink == 1;
    const bool removed = same && ::unlinkat(folder, name.constData(), 0) == 0;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return removed;
}

EntryResult recoverExchange(const EntryState& state) {
    const JournalEntry& entry = state.entry;
    const QString stopped = QStringLiteral("a run stopped while replacing it");
    const int folder =
        ::open(entry.folder.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return {EntryEnd::LeftAlone, std::nullopt};
    const auto closeFolder = qScopeGuard([&] { ::close(folder); });
    const int fd = ::openat(folder, entry.temp.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {EntryEnd::Written, std::nullopt};
    const auto closeFile = qScopeGuard([&] { ::close(fd); });
    struct stat st;
    // Only a file of the caller's, with no other name, can be the run's.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1)
        return {EntryEnd::LeftAlone, std::nullopt};
    const FileIdentity identity = identityOf(fd);
    QByteArray bytes(qsizetype(std::max<qint64>(entry.oldBytes.size(), entry.newSize)) + 1,
                     Qt::Uninitialized);
    const ssize_t got = ::pread(fd, bytes.data(), size_t(bytes.size()), 0);
    bytes.resize(got < 0 ? 0 : got);
    const QString hidden = quoted(entry.folder + '/' + entry.temp);
    const auto removed = [&](EntryEnd end, const QString& what) -> EntryResult {
        if (removeHidden(folder, entry.temp, fd, st))
            return {end,
                    JournalOutcome{JournalOutcome::CopyRemoved, entry.shownAs, stopped + what, {}}};
        return {EntryEnd::BothKept,
                JournalOutcome{JournalOutcome::CopyKept,
                               entry.shownAs,
                               stopped + QStringLiteral("; %1, which another program has open, "
                                                        "was left as it is")
                                             .arg(hidden),
                               {}}};
    };
    if (state.tempMade && identity == *state.tempMade) {
        // The run's new file, which was never under the name, or was taken back untouched.
        if (!state.exchanged ||
            (bytes.size() == entry.newSize && contentHash(bytes) == entry.newHash))
            return removed(EntryEnd::Reverted,
                           QStringLiteral("; it kept its text, and the run's unfinished new file "
                                          "was removed"));
    } else if (identity == entry.file) {
        // The old file: the exchange was done, and the file holds the new text.
        if (bytes == entry.oldBytes)
            return removed(EntryEnd::Written,
                           QStringLiteral("; it holds the new text, and the hidden copy of its "
                                          "old text was removed"));
    } else if (!state.tempMade && st.st_size == 0) {
        // Made by the run an instant before it was killed.
        if (removeHidden(folder, entry.temp, fd, st)) return {EntryEnd::Reverted, std::nullopt};
        return {EntryEnd::LeftAlone, std::nullopt};
    } else {
        return {EntryEnd::LeftAlone, std::nullopt}; // not the run's
    }
    return {EntryEnd::BothKept,
            JournalOutcome{JournalOutcome::CopyKept,
                           entry.shownAs,
                           stopped + QStringLiteral("; another program wrote to the hidden copy "
                                                    "%1, which is kept")
                                         .arg(hidden),
                           {}}};
}

// The runs that are not over and whose maker is gone, newest first, held locked.
std::vector<std::unique_ptr<PastRun>> takeInterrupted() {
    std::vector<std::unique_ptr<PastRun>> runs;
    const QList<QByteArray> names = journalRunNames();
    for (qsizetype i = names.size() - 1; i >= 0; --i)
        if (std::unique_ptr<PastRun> run = PastRun::takeUnfinished(names[i]))
            runs.push_back(std::move(run));
    return runs;
}

} // namespace

QList<QByteArray> interruptedRuns() {
    QList<QByteArray> names;
    for (const std::unique_ptr<PastRun>& run : takeInterrupted()) {
        const QList<EntryState>& entries = run->state().entries;
        if (std::any_of(entries.begin(), entries.end(), [](const EntryState& e) { return !e.end; }))
            names.append(run->fileName());
    }
    return names;
}

QList<JournalOutcome> recoverInterruptedRuns() {
    std::vector<std::unique_ptr<PastRun>> runs = takeInterrupted();
    QList<JournalOutcome> outcomes;
    if (runs.empty()) return outcomes;
    beginJournalRun("recover");
    // Newest first: a later run that read an earlier one's cut-short write kept that as its old
    // text, which its own recovery puts back before the earlier run's is looked at.
    for (const std::unique_ptr<PastRun>& run : runs) {
        const QList<EntryState> entries = run->state().entries;
        for (qsizetype i = entries.size() - 1; i >= 0; --i) {
            const EntryState& state = entries[i];
            if (state.end) continue;
            const EntryResult result = state.entry.kind == WriteKind::InPlace
                                           ? recoverInPlace(state.entry)
                                           : recoverExchange(state);
            (void)run->ended(state.entry.id, result.end);
            if (result.outcome) outcomes.append(*result.outcome);
        }
        run->over();
    }
    endJournalRun();
    pruneJournal();
    return outcomes;
}

UndoResult undoLastRun() {
    UndoResult result;
    endJournalRun();
    QSet<QByteArray> undone;
    std::unique_ptr<PastRun> target;
    const QList<QByteArray> names = journalRunNames();
    for (qsizetype i = names.size() - 1; i >= 0 && !target; --i) {
        bool alive = false;
        std::unique_ptr<PastRun> run = PastRun::take(names[i], &alive);
        if (alive && runKind(names[i]) == "replace") {
            result.stillRunning = true;
            return result;
        }
        if (!run) continue;
        const RunState& state = run->state();
        if (state.kind == "undo") undone.insert(state.target);
        if (state.kind != "replace" || undone.contains(names[i])) continue;
        if (std::any_of(state.entries.begin(), state.entries.end(), [](const EntryState& e) {
                return e.end == EntryEnd::Written || e.end == EntryEnd::BothKept;
            }))
            target = std::move(run);
    }
    if (!target) return result;
    result.run = target->fileName();
    beginJournalRun("undo", result.run, true);
    const QList<EntryState>& entries = target->state().entries;
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        const EntryState& state = entries[i];
        const JournalEntry& entry = state.entry;
        if (state.end != EntryEnd::Written && state.end != EntryEnd::BothKept) continue;
        JournalOutcome outcome{JournalOutcome::LeftAlone, entry.shownAs, {}, {}};
        try {
            SourceFile file(entry.folder + '/' + entry.name);
            bool complete = false;
            const QByteArray now = file.read(qsizetype(entry.newSize) + 1, &complete);
            if (now.size() == entry.newSize && contentHash(now) == entry.newHash) {
                file.replaceContent(entry.oldBytes);
                outcome.kind = JournalOutcome::PutBack;
                outcome.text = QStringLiteral("put back as it was before the run");
            } else {
                outcome.text = QStringLiteral("changed since the run wrote it; left as it is");
            }
        } catch (const FileError& e) {
            outcome.text = QStringLiteral("not put back: %1").arg(e.reason());
        }
        result.files.append(outcome);
    }
    endJournalRun();
    return result;
}

} // namespace talun
