#include "journalformat.h"

#include <QDataStream>
#include <QIODevice>
#include <cstring>

namespace talun {

namespace {

// A record on disk: this mark, the payload's length (4 bytes, little-endian), the payload, and the
// payload's checksum (hashOf).
constexpr char kMark[] = "TJR2";
constexpr qsizetype kMarkSize = 4;
constexpr qsizetype kLengthSize = 4;
constexpr qsizetype kHashSize = 16;

QDataStream& operator<<(QDataStream& out, const FileIdentity& id) {
    return out << id.device << id.inode << id.birthSec << id.birthNsec;
}

QDataStream& operator>>(QDataStream& in, FileIdentity& id) {
    return in >> id.device >> id.inode >> id.birthSec >> id.birthNsec;
}

QDataStream& operator<<(QDataStream& out, const JournalEntry& e) {
    return out << e.id << quint8(e.kind) << e.folder << e.name << e.shownAs << e.temp << e.file
               << e.oldBytes << e.newHash << e.newSize << e.newBytes;
}

QDataStream& operator>>(QDataStream& in, JournalEntry& e) {
    quint8 kind = 0;
    in >> e.id >> kind >> e.folder >> e.name >> e.shownAs >> e.temp >> e.file >> e.oldBytes >>
        e.newHash >> e.newSize >> e.newBytes;
    e.kind = WriteKind(kind);
    return in;
}

quint64 mixed(quint64 h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

// A 128-bit checksum, eight bytes at a step in two lanes: it tells a record torn or changed on
// the disk, and a file's text from another, by accident; nobody gains by forging one, since a
// match only ever leads to a file getting back a text it already had. A cryptographic hash took
// a third of a run over many files.
QByteArray hashOf(QByteArrayView bytes) {
    quint64 a = 0x9E3779B97F4A7C15ull ^ quint64(bytes.size()), b = 0xD6E8FEB86659FD93ull;
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    for (; left >= 8; data += 8, left -= 8) {
        quint64 word;
        std::memcpy(&word, data, 8);
        a = (a ^ word) * 0xFF51AFD7ED558CCDull;
        a = (a << 31) | (a >> 33);
        b = (b ^ (word * 0x9E3779B97F4A7C15ull)) * 0xC4CEB9FE1A85EC53ull;
        b = (b << 27) | (b >> 37);
    }
    quint64 tail = 0;
    std::memcpy(&tail, data, size_t(left));
    a = mixed(a ^ tail ^ quint64(left));
    b = mixed(b ^ (tail * 0x9E3779B97F4A7C15ull) ^ a);
    a = mixed(a ^ b);
    QByteArray out(kHashSize, Qt::Uninitialized);
    std::memcpy(out.data(), &a, 8);
    std::memcpy(out.data() + 8, &b, 8);
    return out;
}

std::optional<JournalRecord> decodePayload(const QByteArray& payload) {
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_6_0);
    JournalRecord r;
    quint8 type = 0, end = 0;
    in >> type >> r.id;
    r.type = JournalRecord::Type(type);
    switch (r.type) {
    case JournalRecord::Begin:
        in >> r.text >> r.target;
        break;
    case JournalRecord::Entry:
        in >> r.entry;
        break;
    case JournalRecord::TempMade:
        in >> r.identity;
        break;
    case JournalRecord::Ended:
        in >> end;
        r.end = EntryEnd(end);
        break;
    case JournalRecord::Exchanged:
    case JournalRecord::RunOver:
        break;
    default:
        return std::nullopt;
    }
    if (in.status() != QDataStream::Ok) return std::nullopt;
    return r;
}

} // namespace

QByteArray contentHash(const QByteArray& bytes) {
    return hashOf(bytes);
}

QByteArray encodeRecord(const JournalRecord& r) {
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_0);
        out << quint8(r.type) << r.id;
        switch (r.type) {
        case JournalRecord::Begin:
            out << r.text << r.target;
            break;
        case JournalRecord::Entry:
            out << r.entry;
            break;
        case JournalRecord::TempMade:
            out << r.identity;
            break;
        case JournalRecord::Ended:
            out << quint8(r.end);
            break;
        case JournalRecord::Exchanged:
        case JournalRecord::RunOver:
            break;
        }
    }
    QByteArray record(kMark, kMarkSize);
    const quint32 length = quint32(payload.size());
    for (int i = 0; i < kLengthSize; ++i)
        record += char((length >> (8 * i)) & 0xFF);
    return record + payload + hashOf(payload);
}

QList<JournalRecord> decodeRecords(const QByteArray& bytes, qsizetype* used) {
    QList<JournalRecord> records;
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kMarkSize + kLengthSize + kHashSize) break;
        if (QByteArrayView(bytes.constData() + at, kMarkSize) != QByteArrayView(kMark, kMarkSize))
            break;
        quint32 length = 0;
        for (int i = 0; i < kLengthSize; ++i)
            length |= quint32(quint8(bytes[at + kMarkSize + i])) << (8 * i);
        const qsizetype start = at + kMarkSize + kLengthSize;
        if (qsizetype(length) > bytes.size() - start - kHashSize) break;
        const QByteArray payload = bytes.mid(start, qsizetype(length));
        if (hashOf(payload) != QByteArrayView(bytes.constData() + start + length, kHashSize)) break;
        const std::optional<JournalRecord> record = decodePayload(payload);
        if (!record) break;
        records.append(*record);
        at = start + length + kHashSize;
    }
    if (used) *used = at;
    return records;
}

RunState foldRecords(const QList<JournalRecord>& records) {
    RunState run;
    const auto find = [&](quint32 id) -> EntryState* {
        for (EntryState& e : run.entries)
            if (e.entry.id == id) return &e;
        return nullptr;
    };
    for (const JournalRecord& r : records) {
        if (r.type == JournalRecord::Begin) {
            run.kind = r.text;
            run.target = r.target;
        } else if (r.type == JournalRecord::Entry) {
            run.entries.append({r.entry, std::nullopt, false, std::nullopt});
        } else if (r.type == JournalRecord::RunOver) {
            run.over = true;
        } else if (EntryState* e = find(r.id)) {
            if (r.type == JournalRecord::TempMade) e->tempMade = r.identity;
            if (r.type == JournalRecord::Exchanged) e->exchanged = true;
            if (r.type == JournalRecord::Ended) e->end = r.end;
        }
    }
    return run;
}

} // namespace talun
