// The engine's general module: TraceOut with its debug log, delays, random numbers, stopwatch.
#include "kiv20.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

bool Debug_Disable_Flag = false;
dword Debug_Ms_Delay = 10;
bool Debug_Quiet_Info = false;
char Debug_End_Of_Line = '~';
dword Debug_Number_Of_Rows = 5;
dword Debug_Top_Left_X = 0;
dword Debug_Top_Left_Y = 0;
dword DebugBufferLength = 0;
dword DebugWidth = 0;
dword DebugHeight = 0;
dword DebugRow = 0;
char DebugBuffer[kivDEBUG_BUFFER_SIZE] = {};

bool kivRandomized = false;
dostime_t kivTimingStartTime = {};
dostime_t kivTimingEndTime = {};
char TimingBuffer[kivTIMING_BUFFER_SIZE] = {};
TTraceOutHooks kivTraceOutHooks;

namespace {

constexpr int kivFATAL_EXIT_STATUS = 1;
constexpr dword kivHUNDREDTHS_PER_HOUR = 360000;
constexpr dword kivHUNDREDTHS_PER_MINUTE = 6000;
constexpr dword kivHUNDREDTHS_PER_SECOND = 100;
constexpr dword kivHUNDREDTHS_PER_DAY = 24 * kivHUNDREDTHS_PER_HOUR;

// Set while a message is being written to the log. The log's own file object can run out of
// memory, and that report would come back here, overwrite DebugBuffer and try to log again; such
// reports are dropped instead, so the message being logged is still shown whole.
bool inLogStep = false;

// Appends DebugBuffer to DEBUG.LOG. A file that cannot be opened or written is left alone: the
// message is still shown.
void AppendToLog() {
    if (!kivTraceOutHooks.appendToLog) return;
    inLogStep = true;
    kivTraceOutHooks.appendToLog(DebugBuffer);
    inLogStep = false;
}

bool ShownOnScreen(dword colour) {
    return kivTraceOutHooks.showOnScreen && kivTraceOutHooks.showOnScreen(colour, DebugBuffer);
}

// Shows DebugBuffer and carries out what the type asks for afterwards.
void Deliver(dword type);

} // namespace

void PrintFormatted(const char* text) {
    for (const char* c = text; *c; ++c)
        std::putchar(*c == '~' ? '\n' : *c);
}

void TraceOut(dword type, const char* format, ...) {
    if (Debug_Disable_Flag || inLogStep) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(DebugBuffer, sizeof DebugBuffer, format, args);
    va_end(args);
    if (type & kivTRACE_LOG) AppendToLog();
    Deliver(type);
}

namespace {

#ifndef KIV20_CONSOLE

// The colour a kind is shown in; 0 for a code that is no kind (it is not shown).
dword KindColour(dword type) {
    switch (type) {
    case kivTRACE_INFO:
        return kivLIGHTGRAY;
    case kivTRACE_WARNING:
        return kivYELLOW;
    case kivTRACE_ERROR:
        return kivRED;
    case kivTRACE_FATAL:
        return kivLIGHTRED;
    default:
        return 0;
    }
}

void Deliver(dword type) {
    const bool quiet = Debug_Quiet_Info && type == kivTRACE_INFO;
    if (!ShownOnScreen(KindColour(type)) && !quiet) PrintFormatted(DebugBuffer);
    if (type == kivTRACE_FATAL) std::exit(kivFATAL_EXIT_STATUS);
    if (type == kivTRACE_INFO) Delay(Debug_Ms_Delay);
    if (type & kivTRACE_WAIT) Pause();
}

#else

void Deliver(dword type) {
    if (!ShownOnScreen(0)) {
        std::printf("Error in TDEBUG, There is no TGraphicsDevice created!!!\n");
        std::exit(kivFATAL_EXIT_STATUS);
    }
    if (type == kivTRACE_FATAL) std::exit(kivFATAL_EXIT_STATUS);
    if (type == kivTRACE_INFO) {
        if (!(kivTraceOutHooks.waitForMs && kivTraceOutHooks.waitForMs(1000))) delay(1000);
        return;
    }
    if (type & kivTRACE_WAIT) Pause();
}

#endif

dword Hundredths(const dostime_t& t) {
    return t.hour * kivHUNDREDTHS_PER_HOUR + t.minute * kivHUNDREDTHS_PER_MINUTE +
           t.second * kivHUNDREDTHS_PER_SECOND + t.hsecond;
}

} // namespace

void Delay(dword ms) {
    delay(ms);
}

void Pause() {
    std::fflush(stdout); // what asked for the key must be on the console before the wait
    // A keyboard driver owns the keys: the BIOS buffer gets none while it is installed.
    if (kivTraceOutHooks.waitForKeypress && kivTraceOutHooks.waitForKeypress()) return;
    while (kbhit())
        getch();
    getch();
}

void Randomize() {
    dostime_t now;
    _dos_gettime(&now);
    dos::srand(now.hsecond);
    kivRandomized = true;
}

dword Random(dword n) {
    if (!kivRandomized) Randomize();
    if (n == 0) return 0; // no remainder by zero: an empty range has only 0 to offer
    return static_cast<dword>(dos::rand()) % n;
}

void StartTiming() {
    _dos_gettime(&kivTimingStartTime);
}

void EndTiming() {
    _dos_gettime(&kivTimingEndTime);
}

char* TimingString() {
    return TimingString(&kivTimingStartTime, &kivTimingEndTime);
}

char* TimingString(dostime_t* start, dostime_t* end) {
    dword from = Hundredths(*start);
    dword to = Hundredths(*end);
    // The clock starts again at midnight: an end before the start belongs to the next day.
    dword span = to >= from ? to - from : to + kivHUNDREDTHS_PER_DAY - from;
    int hours = static_cast<int>(span / kivHUNDREDTHS_PER_HOUR);
    span %= kivHUNDREDTHS_PER_HOUR;
    int minutes = static_cast<int>(span / kivHUNDREDTHS_PER_MINUTE);
    span %= kivHUNDREDTHS_PER_MINUTE;
    int seconds = static_cast<int>(span / kivHUNDREDTHS_PER_SECOND);
    int hundredths = static_cast<int>(span % kivHUNDREDTHS_PER_SECOND);
    std::snprintf(TimingBuffer, sizeof TimingBuffer, "%.2d:%.2d:%.2d.%.2d", hours, minutes, seconds,
                  hundredths);
    return TimingBuffer;
}
