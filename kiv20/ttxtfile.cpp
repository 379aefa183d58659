#include "ttxtfile.h"

#include <cstring>

namespace {

void AppendToDebugLog(const char* text) {
    TTextFile* log = new TTextFile(".", "DEBUG.LOG");
    if (!log) return; // the message is still shown
    log->Append();
    log->WriteFormatted(text);
    delete log;
}

// Before every other global, so that the first message of all reaches the log.
struct LogForTraceOut {
    LogForTraceOut() { kivTraceOutHooks.appendToLog = AppendToDebugLog; }
};
__attribute__((init_priority(101))) LogForTraceOut logForTraceOut;

constexpr char kivCR = 13;
constexpr char kivLF = 10;

const unsigned char* Bytes(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

dword TextLength(const char* text) {
    return static_cast<dword>(std::strlen(text));
}

#ifndef KIV20_CONSOLE
constexpr dword kivLINE_LIMIT = kivTEXT_LINE_AREA - 1; // room for the zero WriteLn needs
#else
constexpr dword kivLINE_LIMIT = kivTEXT_LINE_AREA; // lines are written by length
#endif

} // namespace

TTextFile::TTextFile(const char* path, const char* name) : TFile(path, name) {
#ifdef KIV20_CONSOLE
    // Set after the file part opened the file: later opens use text mode, this one did not.
    theFileType = 't';
#endif
}

TTextFile::~TTextFile() = default;

bool TTextFile::ReadChar(char* c) {
    return Read(reinterpret_cast<unsigned char*>(c), 1);
}

bool TTextFile::WriteChar(char c) {
    return Write(reinterpret_cast<const unsigned char*>(&c), 1);
}

bool TTextFile::WriteEoln() {
    bool cr = WriteChar(kivCR);
    bool lf = WriteChar(kivLF);
    return cr && lf;
}

bool TTextFile::ReadText(char* text, dword count) {
    return Read(reinterpret_cast<unsigned char*>(text), count);
}

bool TTextFile::WriteText(const char* text) {
    return Write(Bytes(text), TextLength(text));
}

bool TTextFile::ReadLn(char* text, dword count) {
    if (count > kivTEXT_LINE_AREA) return false;
    char block[kivTEXT_LINE_AREA];
    if (!ReadText(block, count)) return false;
    const void* zero = std::memchr(block, 0, count);
    dword length = zero ? static_cast<dword>(static_cast<const char*>(zero) - block) : count;
    std::memcpy(text, block, length);
    text[length] = 0;
    return true;
}

#ifndef KIV20_CONSOLE

bool TTextFile::WriteLn(const char* text) {
    static const char eoln[2] = {kivCR, kivLF};
    for (const char* c = text; *c; ++c)
        if (!WriteChar(*c)) return false;
    return WriteChar(eoln[0]) && WriteChar(eoln[1]);
}

bool TTextFile::FinishLine(char* line, dword length) {
    line[length] = 0;
    return WriteLn(line);
}

#else

bool TTextFile::WriteLn(const char* text) {
    return WriteText(text) && WriteEoln();
}

// The line's characters, then the line end. 13 goes only where the line ends the file (or, in
// the event program's copy, only when the file held something before the line).
bool TTextFile::FinishLine(char* line, dword length) {
#ifdef KIV20_EVENT
    bool wantCR = FileSize() != 0;
#endif
    bool result = Write(Bytes(line), length);
#ifndef KIV20_EVENT
    bool wantCR = !AtEOF();
#endif
    if (wantCR && !WriteChar(kivCR)) result = false;
    if (!WriteChar(kivLF)) result = false;
    return result;
}

#endif

bool TTextFile::WriteFormatted(const char* text) {
    char line[kivTEXT_LINE_AREA];
    dword length = 0;
    bool result = true;
    for (const char* c = text; *c; ++c) {
        if (*c != '~') {
            if (length < kivLINE_LIMIT) line[length++] = *c;
            continue;
        }
        if (!FinishLine(line, length)) result = false;
        length = 0;
    }
    return result;
}
