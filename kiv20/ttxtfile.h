// A file of characters and lines. Lines end with the bytes 13 and 10; in the engine's formatted
// texts each '~' ends a line.
#pragma once

#include "tfile.h"

// Longest block ReadLn reads, and the work area in which WriteFormatted collects one line.
inline constexpr dword kivTEXT_LINE_AREA = 2048;

// A file of characters and lines (each line ends with the bytes 13 and 10).
class TTextFile : public TFile {
public:
    TTextFile(const char* path, const char* name);
    ~TTextFile() override;

    bool ReadChar(char* c);
    bool WriteChar(char c);
    bool WriteEoln();                       // both bytes are attempted
    bool ReadText(char* text, dword count); // exactly count bytes, no zero added
    bool WriteText(const char* text);       // one item, so an empty text reports false
    // Reads a block of count bytes (at most kivTEXT_LINE_AREA) and copies it into text up to its
    // first zero byte, then ends the copy with a zero: text must hold count + 1 bytes. It does not
    // look for the line end.
    bool ReadLn(char* text, dword count);
    bool WriteLn(const char* text);
    // Writes each line of text that a '~' ends; what follows the last '~' is not written. A line
    // longer than the work area is cut to it.
    bool WriteFormatted(const char* text);

private:
    bool FinishLine(char* line, dword length);
};
