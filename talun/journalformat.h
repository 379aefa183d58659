// The run journal's bytes on disk: records appended one after the other, each with a checksum of
// its own, so that a run killed while it wrote one leaves a tail that is never taken for a record.
// Pure: bytes in, records out.
#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

namespace talun {

// Which file an entry is about: the device, the inode, and when the inode was born, since a file
// system hands a freed inode number to the next new file.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 birthSec = 0;
    qint64 birthNsec = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// How a file was written: its own inode overwritten, or a new file exchanged into its place.
enum class WriteKind : quint8 { InPlace = 1, Exchange = 2 };

// What became of an entry's write.
enum class EntryEnd : quint8 {
    Written = 1,   // the new text is in place and the old file, if any, gone
    Reverted = 2,  // the file was given back its old text, or never touched
    BothKept = 3,  // another program wrote to one of the two files; both stay, reported
    PutBack = 4,   // a later run restored the old text of an interrupted write
    LeftAlone = 5, // a later run found the file changed by someone else and left it
    Undone = 6,    // --undo gave the file its old text
};

// One file of a run, written to the journal before the file is touched.
struct JournalEntry {
    quint32 id = 0;
    WriteKind kind = WriteKind::InPlace;
    QByteArray folder;  // the real folder's absolute path
    QByteArray name;    // the file's name in it
    QByteArray shownAs; // the path as the run was given it
    QByteArray temp;    // Exchange: the hidden new file's name in the same folder
    FileIdentity file;  // the file that was read
    QByteArray oldBytes;
    QByteArray newHash; // SHA-256 of what is written
    qint64 newSize = 0;
    QByteArray newBytes; // InPlace only: a write cut short is recognised by them
};

// A journal file's records, in order.
struct JournalRecord {
    enum Type : quint8 {
        Begin = 1,    // the run: `text` says what kind of run, `target` an undone run's name
        Entry = 2,    // a file about to be written
        TempMade = 3, // the exchange's new file exists, with `identity`
        Exchanged = 4,
        Ended = 5, // an entry's write is over, with `end`
        RunOver = 6,
    };
    Type type = Begin;
    quint32 id = 0;
    JournalEntry entry;
    FileIdentity identity;
    EntryEnd end = EntryEnd::Written;
    QByteArray text, target;
};

QByteArray encodeRecord(const JournalRecord& record);

// Every whole, verified record from the start of `bytes`; reading stops at the first that is cut
// short or does not match its checksum. `*used` is how many bytes the records take.
QList<JournalRecord> decodeRecords(const QByteArray& bytes, qsizetype* used = nullptr);

// The bytes of a record without an entry (RunOver, Ended), for finding one at a file's end.
inline constexpr qsizetype kRunOverRecordSize = 4 + 4 + 5 + 16;

// A 128-bit checksum of a file's text: what the journal compares a file with.
QByteArray contentHash(const QByteArray& bytes);

// What a journal file says, record by record folded into one picture per entry.
struct EntryState {
    JournalEntry entry;
    std::optional<FileIdentity> tempMade;
    bool exchanged = false;
    std::optional<EntryEnd> end;
};
struct RunState {
    QByteArray kind;   // "replace" or "undo"
    QByteArray target; // an undo run's: the run it undid
    QList<EntryState> entries;
    bool over = false;
};
RunState foldRecords(const QList<JournalRecord>& records);

} // namespace talun
