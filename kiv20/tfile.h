// A file named by a directory and a file name, read and written through the C library's buffered
// streams. It never creates a file by accident: Open needs the file to exist, Create refuses to
// overwrite, Delete refuses while the file is open.
#pragma once

#include <cstdio>

#include "tobject.h"

class TString;

// The joined full name, with its separator and zero byte, must fit this many bytes; a longer
// path and name make every operation that needs the name fail.
inline constexpr dword kivFILE_NAME_AREA = 256;
// The largest a file grows, as on DOS (4 GiB - 1): its end is then the last position a dword
// holds. FilePos and FileSize answer this for any place beyond it.
inline constexpr dword kivFILE_SIZE_LIMIT = 0xFFFFFFFF;
// FileNumber of a file that was not opened at construction.
inline constexpr dword kivNO_FILE_NUMBER = 0xFFFFFFFF;

// A binary file named by a directory and a file name (see above: it never creates a file by
// accident).
class TFile : public TObject {
public:
    // Opens the file at once when it exists and can be read and written.
    TFile(const char* path, const char* name);
    ~TFile() override;

    bool Exists(); // open, or openable for reading and writing
    bool IsOpen() const { return isOpen; }
    bool IsClosed() const { return !isOpen; }
    bool Open();
    bool Close();
    bool Create(); // an empty file, left closed; never over an existing one
    bool Delete();
    bool Truncate(); // empties the file and leaves it closed
    bool Append();   // opens (creating when missing) and moves to the end

    bool Seek(dword pos);
    bool SeekTOF();
    bool SeekEOF();
    // False exactly at the top (AtTOF) or the end (AtEOF), true anywhere else and false on a
    // closed file. Neither moves the position.
    bool AtTOF();
    bool AtEOF();

    // One item of count bytes: true only when all were moved, so 0 bytes reports false. A write
    // stops at kivFILE_SIZE_LIMIT: the bytes that fit below it are written, and false reported.
    bool Read(unsigned char* data, dword count);
    bool Write(const unsigned char* data, dword count);

    char* FileName() const; // null when the name could not be stored
    char* FilePath() const; // null when the path could not be stored
    dword FileNumber() const { return theFileNumber; }
    dword FilePos();  // 0 on a closed file
    dword FileSize(); // 0 on a closed file; the position is kept

    // The number the next file opened at construction receives; handed out as a stack.
    static dword numFilesCreated;

protected:
    std::FILE* theFile = nullptr;
    TString* thePath = nullptr;
    TString* theFileName = nullptr;
    dword theFileNumber = kivNO_FILE_NUMBER;
#ifdef KIV20_CONSOLE
    char theFileType = 'b'; // takes the place of b in the open modes; t for a text file
#endif
    bool isOpen = false;

private:
    bool NamesStored() const;
    bool JoinFullName(char* work) const;
    // Opens the full name with `access` ("r+" or "w"), the file's type letter and `extra`.
    std::FILE* OpenFullName(const char* access, const char* extra);
    bool StaysAwayFrom(bool (TFile::*seek)());
    long StreamPos(); // the whole position (-1 on error)
    bool SeekStream(long pos);
};
