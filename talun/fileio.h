// Reading a file through its real folder and putting new content in its place, so that the file
// written is always the file that was read and a failure never leaves it half-written.
#pragma once

#include "journalformat.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>

namespace talun {

// A file that cannot be opened, read or written, or whose text the memo cannot hold.
class FileError : public std::runtime_error {
public:
    FileError(const QByteArray& nativePath, const QString& reason);
    FileError(const QString& path, const QString& reason);
    // The name as it can be shown, and as the file system holds it.
    const QString& path() const { return path_; }
    const QByteArray& nativePath() const { return nativePath_; }
    const QString& reason() const { return reason_; }

private:
    QByteArray nativePath_;
    QString path_;
    QString reason_;
};

// A regular file, open for reading. Symbolic links on the way are followed once, when the file is
// opened, and only those that belong to the caller or to the owner of what they point to: a link
// that another user planted in a folder of theirs never leads to somebody else's file. From then
// on every step goes through descriptors of the file and of the folder that really holds it, so a
// name swapped meanwhile cannot redirect a write. Anything that is not a regular file is refused
// before a byte is read from it. Opened to be written, another TALUN run writing the same file is
// waited for a moment, and the file is refused as busy should it not be done by then; opened only
// to be read, it never waits.
class SourceFile {
public:
    enum class Purpose { Write, ReadOnly };
    // Throws FileError.
    explicit SourceFile(const QByteArray& path, Purpose purpose = Purpose::Write);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    const QByteArray& path() const { return path_; }
    const struct stat& status() const { return status_; }
    // The file that was opened, for telling it from one that took its inode number since.
    FileIdentity identity() const;

    // Reads the file from its start, but never more than `limit` bytes; `complete` tells whether
    // that was all of it. Throws FileError.
    QByteArray read(qsizetype limit, bool* complete);

    // Makes `bytes` the file's content, provided the file is still as it was read: same size,
    // times, mode and name (and, written in place, the same bytes). A file with one link gets a
    // new file beside it (same owner, permissions and extended attributes, ACLs and capabilities
    // included) that is then exchanged into its place, an exchange that can still be undone a
    // moment later (see settleReplacements()). The file is written in place instead where that new
    // file would lose something: a file with several links (so that every link sees the change),
    // one whose owner the new file cannot be given, one in a folder that takes no new file, and one
    // on which no lease tells whether another program opens it for writing. Either way the old
    // bytes are first kept in the run's journal (on the disk before a file is written in place),
    // and in place a write lease, where one can be had, holds other programs' opens until the new
    // text is written, so that what they write comes after it. On failure FileError is thrown and
    // the file keeps its content. Call it once.
    void replaceContent(const QByteArray& bytes);

private:
    void open();
    [[noreturn]] void fail(const QString& what, int error) const;
    [[noreturn]] void failChanged() const;
    [[noreturn]] void failDescriptor() const;
    bool contentUnchanged(bool moved = false, struct stat* seen = nullptr) const;
    bool nameUnchanged() const;
    void writeInPlace(const QByteArray& bytes, int createError);
    void lockAgainstOtherRuns();
    quint32 journalEntry(bool inPlace, const QByteArray& bytes, const QByteArray& temp);
    void restoreSetIdBits();
    bool untouchedSinceExchange(const struct stat& afterExchange) const;
    bool sameBytesAsRead() const;

    QByteArray path_;
    Purpose purpose_;
    QByteArray name_; // in folder_
    int folder_ = -1;
    int fd_ = -1;
    bool leased_ = false;
    bool writerOpen_ = false; // another program had the file open for writing when it was read
    bool readAll_ = false;
    struct stat status_ {};
    QByteArray content_; // what read() gave, kept for writing back after a failure in place
};

// Reads the whole regular file `path`, at most `limit` bytes; throws FileError beyond that.
QByteArray readFileBytes(const QByteArray& path, qsizetype limit);

// Replaces the content of the regular file `path` with `bytes`; throws FileError.
void writeFileBytes(const QByteArray& path, const QByteArray& bytes);

// What is worth telling about a file without being an error: the old text that a run stopped in
// the middle of writing it in place was put back, the file was written in place without a lease,
// so that another program writing to it at the same time could not be ruled out, or the system
// took away its set-user-ID or set-group-ID bit, which could not be given back.
// The replacement can also be taken back: another program opened the old file at the very
// instant it was exchanged, and writes to it would have been lost.
enum class Notice { OldTextPutBack, WritersUnchecked, ReplacementUndone, SetIdBitsLost };
using NoticeSink = std::function<void(Notice, const QByteArray& path, const QString& text)>;
// Where notices go; none are given without a sink. Returns the sink it replaces.
NoticeSink setNoticeSink(NoticeSink sink);

// A program that opens a file just as it is exchanged may already hold the old file while its
// opening has not yet been seen. The old file is therefore kept a moment, leased, under the new
// file's hidden name before it goes; should such a program show in that time, the exchange is
// undone where the new file is still untouched, with a ReplacementUndone notice. Meanwhile the
// caller goes on: what is due is settled whenever a file is opened or replaced, and the rest by
// this call, which waits for it (and at the program's end). writeFileBytes settles before it
// returns and throws for an undone exchange.
void settleReplacements();

// This process's run in the journal (see journal.h), which every write goes through: a replace
// run, an undo of the run named `target`, or a recovery. A run begins with its first write unless
// `now`; what was written before without a run of its own goes into one that lasts until
// endJournalRun or the program's end.
void beginJournalRun(const QByteArray& kind, const QByteArray& target = {}, bool now = false);
// Ends this process's run; its files' exchanges are settled first.
void endJournalRun();
// The journal file name of this process's run, or of the run it made last; empty when none.
QByteArray currentJournalRunName();

} // namespace talun
