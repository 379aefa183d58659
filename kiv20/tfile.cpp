#include "tfile.h"

#include <cstring>

#include "tstring.h"

dword TFile::numFilesCreated = 0;

namespace {

constexpr char kivDIR_SEPARATOR = '\\';
// A position past the size limit must be told apart from one below it, which a 64-bit long does.
// (In the browser a long has 32 bits, but a file lives in the page's 256 MB of memory there;
// positions are compared with the limit in 64 bits, which a 32-bit long cannot hold.)
#if !defined(__EMSCRIPTEN__)
static_assert(sizeof(long) > sizeof(dword), "positions past the size limit must be told apart");
#endif

} // namespace

TFile::TFile(const char* path, const char* name) : TObject(name) {
    thePath = new TString(path);
    theFileName = new TString(name);
    isOpen = false;
    isOpen = Open();
    createdOK = thePath && theFileName && isOpen;
    if (createdOK) theFileNumber = numFilesCreated++;
}

TFile::~TFile() {
    if (createdOK) --numFilesCreated;
    Close();
    delete theFileName;
    delete thePath;
}

bool TFile::NamesStored() const {
    return thePath && thePath->CreatedOK() && theFileName && theFileName->CreatedOK();
}

// A name that does not fit is refused, never cut: a cut name would be some other file.
bool TFile::JoinFullName(char* work) const {
    if (!NamesStored()) return false;
    dword pathLength = thePath->Length();
    dword nameLength = theFileName->Length();
    if (std::uint64_t{pathLength} + nameLength + 2 > kivFILE_NAME_AREA) return false;
    std::memcpy(work, thePath->AsCharPtr(), pathLength);
    work[pathLength] = kivDIR_SEPARATOR;
    std::memcpy(work + pathLength + 1, theFileName->AsCharPtr(), nameLength + 1);
    return true;
}

std::FILE* TFile::OpenFullName(const char* access, const char* extra) {
    char work[kivFILE_NAME_AREA];
    if (!JoinFullName(work)) return nullptr;
#ifdef KIV20_CONSOLE
    char type = theFileType;
#else
    char type = 'b';
#endif
    char mode[8];
    std::snprintf(mode, sizeof mode, "%s%c%s", access, type, extra);
    return dos::fopen(work, mode);
}

bool TFile::Exists() {
    if (isOpen) return true;
    std::FILE* probe = OpenFullName("r+", "");
    if (!probe) return false;
    std::fclose(probe);
    return true;
}

bool TFile::Open() {
    if (isOpen) return true;
    theFile = OpenFullName("r+", "");
    isOpen = theFile != nullptr;
    return isOpen;
}

bool TFile::Close() {
    if (!isOpen) return false;
    int result = std::fclose(theFile);
    theFile = nullptr;
    isOpen = false;
    return result == 0;
}

bool TFile::Create() {
    if (Exists()) return false;
    // Exclusive creation: a file that exists but cannot be opened for reading and writing (one
    // that is write-only, say) is refused too instead of being emptied.
    std::FILE* made = OpenFullName("w", "x");
    if (!made) return false;
    return std::fclose(made) == 0;
}

bool TFile::Delete() {
    if (isOpen) return false;
    char work[kivFILE_NAME_AREA];
    if (!JoinFullName(work)) return false;
    return dos::remove(work) == 0;
}

bool TFile::Truncate() {
    if (isOpen && !Close()) return false;
    if (!Delete()) return false;
    return Create();
}

bool TFile::Append() {
    if (!isOpen) {
        if (Exists()) {
            if (!Open()) return false;
        } else if (!Create() || !Open()) {
            return false;
        }
    }
    return SeekEOF();
}

bool TFile::Seek(dword pos) {
    return SeekStream(pos);
}

bool TFile::SeekTOF() {
    return Seek(0);
}

bool TFile::SeekEOF() {
    if (!isOpen) return false;
    return std::fseek(theFile, 0, SEEK_END) == 0;
}

// The stream's own position, whole: a file made elsewhere may reach past what a dword holds.
long TFile::StreamPos() {
    return std::ftell(theFile);
}

bool TFile::SeekStream(long pos) {
    if (!isOpen || pos < 0) return false;
    return std::fseek(theFile, pos, SEEK_SET) == 0;
}

// Moves with `seek`, compares, and goes back: true when the position differed from there.
bool TFile::StaysAwayFrom(bool (TFile::*seek)()) {
    if (!isOpen) return false;
    long here = StreamPos();
    (this->*seek)();
    long there = StreamPos();
    SeekStream(here);
    return here != there;
}

bool TFile::AtTOF() {
    return StaysAwayFrom(&TFile::SeekTOF);
}

bool TFile::AtEOF() {
    return StaysAwayFrom(&TFile::SeekEOF);
}

bool TFile::Read(unsigned char* data, dword count) {
    if (!isOpen) return false;
    return std::fread(data, count, 1, theFile) == 1;
}

// A file ends at kivFILE_SIZE_LIMIT at the latest: what would go beyond is not written, as DOS
// writes only what fits. Past the limit nothing is written at all, so a file that grew there by
// other means is never written over at a position cut down to 32 bits. A stream that has no
// position (a pipe, a terminal) has neither a size nor a beginning to write over.
bool TFile::Write(const unsigned char* data, dword count) {
    if (!isOpen) return false;
    long pos = StreamPos();
    if (pos < 0) return std::fwrite(data, count, 1, theFile) == 1;
    if (static_cast<long long>(pos) >= kivFILE_SIZE_LIMIT) return false;
    dword room = kivFILE_SIZE_LIMIT - static_cast<dword>(pos);
    dword fits = count < room ? count : room;
    bool written = fits > 0 && std::fwrite(data, fits, 1, theFile) == 1;
    return written && fits == count;
}

char* TFile::FileName() const {
    return theFileName ? theFileName->AsCharPtr() : nullptr;
}

char* TFile::FilePath() const {
    return thePath ? thePath->AsCharPtr() : nullptr;
}

// A position past the limit answers the limit, never a smaller number that is some other place
// in the file; the C library's error value (-1) is 0xFFFFFFFF as it always was.
dword TFile::FilePos() {
    if (!isOpen) return 0;
    long pos = StreamPos();
    if (pos < 0 || static_cast<long long>(pos) > kivFILE_SIZE_LIMIT) return kivFILE_SIZE_LIMIT;
    return static_cast<dword>(pos);
}

dword TFile::FileSize() {
    if (!isOpen) return 0;
    long here = StreamPos();
    SeekEOF();
    dword size = FilePos();
    SeekStream(here);
    return size;
}
