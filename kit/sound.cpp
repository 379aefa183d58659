#include <kiv20/kit/sound.h>

#include <cmath>

namespace kit {
namespace {

constexpr unsigned kTimerVector = 8;
constexpr unsigned kPitCommand = 0x43, kPitChannel2 = 0x42, kPortB = 0x61;
constexpr unsigned kChannel2SquareWave = 0xB6; // channel 2, low then high byte, mode 3
constexpr unsigned kGateAndSpeaker = 0x03;     // port 61h bits 0 and 1
constexpr unsigned long long kBiosDivisor = 65536;

// ---- The tune ----

struct Reader {
    const char* start;
    const char* p;
    dword tempo = 120, octave = 4, length = 4;
    dword sounding_eighths = 7; // MN
};

void SkipSpaces(Reader& r) {
    while (*r.p == ' ' || *r.p == '\t' || *r.p == '\n' || *r.p == '\r')
        ++r.p;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A number of at most three digits from `low` to `high`, or `fallback` when none is written.
bool Number(Reader& r, dword fallback, dword low, dword high, dword* value) {
    SkipSpaces(r);
    if (*r.p < '0' || *r.p > '9') {
        *value = fallback;
        return fallback >= low && fallback <= high; // none: only where one may be left out
    }
    dword n = 0;
    for (int digits = 0; *r.p >= '0' && *r.p <= '9'; ++digits, ++r.p) {
        if (digits == 3) return false;
        n = n * 10 + static_cast<dword>(*r.p - '0');
    }
    *value = n;
    return n >= low && n <= high;
}

// A note's or pause's length in milliseconds: its length number and dots.
bool Duration(Reader& r, dword* ms) {
    dword length = 0;
    if (!Number(r, r.length, 1, 64, &length)) return false;
    double whole_ms = 4 * 60000.0 / r.tempo;
    double d = whole_ms / length, add = d / 2;
    for (SkipSpaces(r); *r.p == '.'; ++r.p, SkipSpaces(r)) {
        d += add;
        add /= 2;
    }
    *ms = static_cast<dword>(d + 0.5);
    return true;
}

// Semitones above C of each letter A-G.
constexpr int kSemitone[7] = {9, 11, 0, 2, 4, 5, 7};

dword NoteHz(dword octave, int semitone) {
    // Equal temperament from A4 = 440 Hz.
    int fromA4 = static_cast<int>(octave) * 12 + semitone - (4 * 12 + 9);
    return static_cast<dword>(440.0 * std::pow(2.0, fromA4 / 12.0) + 0.5);
}

bool Add(SoundStep* steps, dword capacity, dword* count, dword hz, dword ms) {
    if (ms == 0) return true;
    if (*count == capacity) return false;
    steps[(*count)++] = {hz, ms};
    return true;
}

// One command of the tune; false at the first character it cannot read.
bool Command(Reader& r, SoundStep* steps, dword capacity, dword* count) {
    char c = Upper(*r.p++);
    dword ms = 0;
    if (c >= 'A' && c <= 'G') {
        int semitone = kSemitone[c - 'A'];
        SkipSpaces(r);
        if (*r.p == '#' || *r.p == '+') {
            ++semitone;
            ++r.p;
        } else if (*r.p == '-') {
            --semitone;
            ++r.p;
        }
        if (!Duration(r, &ms)) return false;
        dword on = ms * r.sounding_eighths / 8;
        // The lowest notes of octave 0 are below what channel 2 can sound.
        if (static_cast<int>(r.octave) * 12 + semitone < 0 ||
            NoteHz(r.octave, semitone) < TSound::kMinHz)
            return false;
        return Add(steps, capacity, count, NoteHz(r.octave, semitone), on) &&
               Add(steps, capacity, count, 0, ms - on);
    }
    switch (c) {
    case 'P':
    case 'R':
        return Duration(r, &ms) && Add(steps, capacity, count, 0, ms);
    case 'O':
        return Number(r, ~0u, 0, 6, &r.octave);
    case '<':
        if (r.octave == 0) return false;
        --r.octave;
        return true;
    case '>':
        if (r.octave == 6) return false;
        ++r.octave;
        return true;
    case 'L':
        return Number(r, ~0u, 1, 64, &r.length);
    case 'T':
        return Number(r, ~0u, 32, 255, &r.tempo);
    case 'M': {
        SkipSpaces(r);
        char style = Upper(*r.p++);
        r.sounding_eighths = style == 'N' ? 7 : style == 'L' ? 8 : style == 'S' ? 6 : 0;
        return r.sounding_eighths != 0;
    }
    default:
        return false;
    }
}

// ---- The player ----

// Shared with Sound_Isr: the foreground writes the slots and `head`, the handler `tail` and the
// step in hand.
SoundStep slots[TSound::kCapacity];
volatile dword head = 0;         // steps queued, ever
volatile dword tail = 0;         // steps finished or started, ever
volatile bool sounding = false;  // a step is in hand
unsigned long long now = 0;      // input clocks counted by the handler
unsigned long long stepEnds = 0; // when the step in hand ends, in the same clocks
InterruptHandler chainedIsr = nullptr;
TSound* thePlayer = nullptr;

bool toneOn = false; // channel 2 plays a square wave to the speaker

void Speaker(dword hz) {
    if (hz == 0) {
        outp(kPortB, inp(kPortB) & ~kGateAndSpeaker);
        toneOn = false;
        return;
    }
    dword divisor = kivPIT_CLOCK / hz;
    // A tone after a tone takes only the new count, which the counter loads at the end of its
    // half-cycle: a new mode command would stop the wave for an instant.
    if (!toneOn) outp(kPitCommand, kChannel2SquareWave);
    toneOn = true;
    outp(kPitChannel2, divisor & 0xFF);
    outp(kPitChannel2, (divisor >> 8) & 0xFF);
    outp(kPortB, inp(kPortB) | kGateAndSpeaker);
}

unsigned long long ClocksOf(dword ms) {
    return static_cast<unsigned long long>(ms) * kivPIT_CLOCK / 1000;
}

// Takes the next step at `at` (its time, in clocks), or falls silent when none waits.
void NextStep(unsigned long long at) {
    if (tail == head) {
        if (sounding) Speaker(0);
        sounding = false;
        return;
    }
    const SoundStep& step = slots[tail % TSound::kCapacity];
    tail = tail + 1;
    Speaker(step.hz);
    stepEnds = at + ClocksOf(step.ms);
    sounding = true;
}

// One interrupt: the clocks it stands for, and every step whose time has come.
void Advance() {
    // In front, each interrupt is one of the timer driver's; behind it (a player made before the
    // driver), the driver hands on one in 65536 counts, as it does to the BIOS.
    bool inFront = _dos_getvect(kTimerVector) == Sound_Isr;
    now += inFront && TheTimer ? clockTick : kBiosDivisor;
    if (!sounding) {
        if (tail != head) NextStep(now); // a step queued while idle starts now
        return;
    }
    // Each step starts where the one before ended, so lengths never drift with the interrupts.
    while (sounding && now >= stepEnds)
        NextStep(stepEnds);
}

} // namespace

bool ParseTune(const char* tune, SoundStep* steps, dword capacity, dword* count, dword* error_at) {
    Reader r{tune, tune};
    *count = 0;
    for (SkipSpaces(r); *r.p; SkipSpaces(r)) {
        const char* at = r.p;
        if (!Command(r, steps, capacity, count)) {
            if (error_at) *error_at = static_cast<dword>(at - r.start);
            return false;
        }
    }
    return true;
}

void Sound_Isr() {
    Advance();
    chainedIsr(); // the driver or the BIOS: its timers, the time of day, the end of interrupt
}

TSound::TSound() {
    if (thePlayer) return;
    chained = _dos_getvect(kTimerVector);
    _disable();
    chainedIsr = chained;
    head = 0;
    tail = 0;
    sounding = false;
    now = 0;
    _dos_setvect(kTimerVector, Sound_Isr);
    _enable();
    thePlayer = this;
    installed = true;
}

TSound::~TSound() {
    if (!installed) return;
    _disable();
    // The driver may have been removed first and put the system's handler back: leave that.
    if (_dos_getvect(kTimerVector) == Sound_Isr) _dos_setvect(kTimerVector, chained);
    tail = head;
    sounding = false;
    Speaker(0);
    _enable();
    thePlayer = nullptr;
}

bool TSound::Queue(const SoundStep* steps, dword count) {
    if (!installed || count > kCapacity - (head - tail)) return false;
    for (dword i = 0; i < count; ++i)
        slots[(head + i) % kCapacity] = steps[i];
    head = head + count; // one store: the handler sees all of them or none
    return true;
}

bool TSound::Tone(dword hz, dword ms) {
    if (hz < kMinHz || hz > kMaxHz) return false;
    SoundStep step{hz, ms};
    return ms == 0 || Queue(&step, 1);
}

bool TSound::Silence(dword ms) {
    SoundStep step{0, ms};
    return ms == 0 || Queue(&step, 1);
}

bool TSound::Play(const char* tune) {
    SoundStep steps[kCapacity];
    dword count = 0;
    return ParseTune(tune, steps, kCapacity, &count, nullptr) && Queue(steps, count);
}

bool TSound::Playing() const {
    return installed && (sounding || tail != head);
}

dword TSound::Waiting() const {
    return installed ? head - tail + (sounding ? 1 : 0) : 0;
}

void TSound::Stop() {
    if (!installed) return;
    _disable(); // the handler must not take a step meanwhile
    tail = head;
    sounding = false;
    Speaker(0);
    _enable();
}

} // namespace kit
