// KIV 2.0: the engine's general module. Debug messages, delays, random numbers, timing, colours.
//
// The library is built twice from these sources: the graphics build, and with KIV20_CONSOLE
// defined the console build (KIV20_EVENT additionally selects the event program's copy of it).
#pragma once

#include <cstdint>

#include "pc/dos.h"

using dword = std::uint32_t; // the engine's unsigned 32-bit value

// ---- Colours: palette indices in the order of the PC's sixteen standard colours ----
inline constexpr dword kivBLACK = 0;
inline constexpr dword kivBLUE = 1;
inline constexpr dword kivGREEN = 2;
inline constexpr dword kivCYAN = 3;
inline constexpr dword kivRED = 4;
inline constexpr dword kivMAGENTA = 5;
inline constexpr dword kivBROWN = 6;
inline constexpr dword kivLIGHTGRAY = 7;
inline constexpr dword kivDARKGRAY = 8;
inline constexpr dword kivLIGHTBLUE = 9;
inline constexpr dword kivLIGHTGREEN = 10;
inline constexpr dword kivLIGHTCYAN = 11;
inline constexpr dword kivLIGHTRED = 12;
inline constexpr dword kivLIGHTMAGENTA = 13;
inline constexpr dword kivYELLOW = 14;
inline constexpr dword kivWHITE = 15;
inline constexpr dword kivDEFAULT_FG = 15;
inline constexpr dword kivDEFAULT_BG = 0;

// ---- Message types: a kind in the low bits and two flags ----
inline constexpr dword kivTRACE_LOG = 0x20000000;  // append the message to DEBUG.LOG
inline constexpr dword kivTRACE_WAIT = 0x10000000; // wait for a key after the message

// Kind codes, compared whole (flags included). In the graphics build every kind is logged; in
// the console build none is, and the error code waits for a key.
#ifndef KIV20_CONSOLE
inline constexpr dword kivTRACE_LOG_ONLY = 0x20000000;
inline constexpr dword kivTRACE_INFO = 0x20000001;
inline constexpr dword kivTRACE_WARNING = 0x20000002;
inline constexpr dword kivTRACE_ERROR = 0x20000004;
inline constexpr dword kivTRACE_FATAL = 0x20000008;
inline constexpr dword kivDEBUG_BUFFER_SIZE = 2048;
#else
inline constexpr dword kivTRACE_INFO = 1;
inline constexpr dword kivTRACE_WARNING = 2;
inline constexpr dword kivTRACE_ERROR = 0x10000004;
inline constexpr dword kivTRACE_FATAL = 0x10000008;
inline constexpr dword kivDEBUG_BUFFER_SIZE = 1024;
#endif

// ---- Debug settings and work areas ----
extern bool Debug_Disable_Flag; // true: TraceOut does nothing at all, not even a fatal exit
extern dword Debug_Ms_Delay;    // pause after an information message, graphics build (ms)
// true: information messages that no screen shows are not printed to standard output either,
// graphics build (they still reach DEBUG.LOG); warnings and errors are printed as before.
extern bool Debug_Quiet_Info;
extern char Debug_End_Of_Line;     // the engine's line break; the output routines test '~' itself
extern dword Debug_Number_Of_Rows; // not read by the engine
extern dword Debug_Top_Left_X;     // not read by the engine
extern dword Debug_Top_Left_Y;     // not read by the engine
extern dword DebugBufferLength;    // not read by the engine
extern dword DebugWidth;           // not read by the engine
extern dword DebugHeight;          // not read by the engine
extern dword DebugRow;             // not read by the engine
// The finished text of the current message. A longer message is cut to fit.
extern char DebugBuffer[kivDEBUG_BUFFER_SIZE];

// ---- Random numbers and the stopwatch ----
extern bool kivRandomized;           // the generator has been seeded
extern dostime_t kivTimingStartTime; // set by StartTiming
extern dostime_t kivTimingEndTime;   // set by EndTiming
inline constexpr dword kivTIMING_BUFFER_SIZE = 20;
extern char TimingBuffer[kivTIMING_BUFFER_SIZE]; // the last text made by TimingString

// Formats one message and delivers it: log, show, then delay, wait for a key or end the program.
void TraceOut(dword type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// TraceOut shows its messages on the screen, waits through the keyboard or timer driver and
// writes DEBUG.LOG through these, which those modules fill in as they start, so the general
// module that every other one uses needs none of them. A hook answers false while its object
// (the screen, the driver) is not there.
struct TTraceOutHooks {
    bool (*showOnScreen)(dword colour, const char* text) = nullptr; // colour 0: not shown
    bool (*waitForKeypress)() = nullptr;
    bool (*waitForMs)(dword ms) = nullptr;
    void (*appendToLog)(const char* text) = nullptr;
};
extern TTraceOutHooks kivTraceOutHooks;

// Prints an engine text to standard output, each '~' as a new line, nothing added at the end.
void PrintFormatted(const char* text);

void Delay(dword ms); // waits ms milliseconds
void Pause();         // throws away waiting keys, then waits for one more

void Randomize();      // seeds the generator from the clock's hundredths (100 sequences)
dword Random(dword n); // 0 to n - 1, never above 32767; 0 for n = 0

void StartTiming();
void EndTiming();
// The stopwatch interval as "hh:mm:ss.hh" in TimingBuffer, valid until the next call. An end
// earlier than the start is taken to have passed midnight.
char* TimingString();
char* TimingString(dostime_t* start, dostime_t* end);
