#include "batch.h"

#include "preview.h"
#include "recovery.h"
#include "textfile.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace talun {

namespace {

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void noteStopSignal(int signal) {
    stopSignal = signal;
}

// The stopping signals only mark the run for stopping while it lasts; the file in hand is
// finished, so that nothing is left half-done or beside it.
class StopSignals {
public:
    StopSignals() {
        stopSignal = 0;
        struct sigaction action {};
        action.sa_handler = noteStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(Signals); ++i)
            ::sigaction(Signals[i], &action, &old_[i]);
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(Signals); ++i)
            ::sigaction(Signals[i], &old_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    // SIGPIPE too: a closed pipe for the messages ends the run as an interrupt does, after the
    // file in hand, where it would otherwise kill it between any two steps.
    static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    struct sigaction old_[std::size(Signals)];
};

const char* signalName(int signal) {
    return signal == SIGINT    ? "SIGINT"
           : signal == SIGTERM ? "SIGTERM"
           : signal == SIGPIPE ? "SIGPIPE"
                               : "SIGHUP";
}

// A string as given: characters when it is UTF-8, else the bytes themselves.
QString argumentText(const QByteArray& arg, bool* isBytes) {
    *isBytes = !QByteArrayView(arg).isValidUtf8();
    return *isBytes ? QString::fromLatin1(arg) : QString::fromUtf8(arg);
}

// The value of `--name V` or `--name=V` at `args[i]`, moving `i` past it; `matched` tells whether
// the argument is that option at all.
std::optional<QByteArray> optionValue(const QList<QByteArray>& args, qsizetype& i,
                                      QByteArrayView name, bool& matched) {
    const QByteArray& arg = args[i];
    matched = arg == name || (arg.startsWith(name) && arg.sliced(name.size()).startsWith('='));
    if (!matched) return std::nullopt;
    if (arg.size() > name.size()) return arg.sliced(name.size() + 1);
    if (++i == args.size()) return std::nullopt;
    return args[i];
}

// An argument quoted in a message: control bytes (a line break, ESC) as \xHH, so that the
// message stays one line whatever was typed and nothing in it reaches the terminal as a command.
// A tab stays, where `keepTabs`.
QByteArray oneLine(QByteArrayView text, bool keepTabs = false) {
    QByteArray out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(keepTabs && c == '\t')) || byte == 0x7F)
            out += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    return out;
}

CommandLine failure(const QByteArray& message) {
    CommandLine line;
    line.kind = CommandLine::Error;
    line.error = "talun: " + oneLine(message);
    return line;
}

// Empty when the string may be searched for or put in, else why not.
QByteArray stringProblem(const char* which, const QString& s, bool isBytes) {
    const qsizetype length = isBytes ? s.size() : characterCount(s);
    if (length > MaxStringLength)
        return QByteArray("the ") + which + " string takes " + QByteArray::number(length) +
               " characters, more than the " + QByteArray::number(MaxStringLength) + " allowed";
    if (s.contains(u'\n') || s.contains(u'\r'))
        return QByteArray("the ") + which + " string holds a line break, which no line can hold";
    return {};
}

} // namespace

QList<QByteArray> rawArguments(int argc, char** argv) {
    QList<QByteArray> args;
    args.reserve(argc);
    // Not copied: the strings last as long as the program, and a run over 100,000 files would
    // otherwise hold each name twice.
    for (int i = 1; i < argc; ++i)
        args.append(QByteArray::fromRawData(argv[i], qsizetype(std::strlen(argv[i]))));
    return args;
}

QByteArray usageText() {
    return "usage: talun                 the window\n"
           "       talun --batch [--preview] --search S --replace R [--match-case] FILE...\n"
           "       talun --undo\n"
           "The batch mode replaces the first S in every line of each FILE with R (ignoring\n"
           "the case of ASCII letters unless --match-case is given), prints the end\n"
           "message and exits 0 when something was replaced, 1 when nothing was, 2 on an\n"
           "error. --preview shows each line that would change and writes nothing.\n"
           "--undo puts back the files of the last run that still hold what it wrote.\n";
}

CommandLine parseCommandLine(const QList<QByteArray>& args) {
    CommandLine line;
    bool batch = false, help = false, search = false, replace = false, matchCase = false;
    bool undo = false;
    bool onlyFiles = false;
    QByteArray searchBytes, replaceBytes;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QByteArray& arg = args[i];
        if (onlyFiles || arg == "-" || !arg.startsWith('-')) {
            line.files.append(arg);
            continue;
        }
        bool matched = false;
        if (arg == "--") {
            onlyFiles = true;
        } else if (arg == "--batch") {
            batch = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--match-case") {
            matchCase = true;
        } else if (arg == "--undo") {
            undo = true;
        } else if (arg == "--preview") {
            line.preview = true;
        } else if (auto v = optionValue(args, i, "--search", matched); matched) {
            if (!v) return failure("--search needs a value");
            searchBytes = *v;
            search = true;
        } else if (auto v = optionValue(args, i, "--replace", matched); matched) {
            if (!v) return failure("--replace needs a value");
            replaceBytes = *v;
            replace = true;
        } else if (batch) {
            return failure("unknown option " + arg);
        }
        // Without --batch, anything else is the toolkit's (-platform, -style, ...).
    }
    if (help) {
        line.kind = CommandLine::Help;
        return line;
    }
    if (undo) {
        if (batch || search || replace || matchCase || line.preview || !line.files.isEmpty())
            return failure("--undo takes nothing else");
        line.kind = CommandLine::Undo;
        return line;
    }
    if (!batch) {
        if (line.preview) return failure("--preview is for the batch mode: use --batch");
        if (search || replace || matchCase)
            return failure("--search, --replace and --match-case are for the batch mode: use "
                           "--batch");
        return line;
    }
    line.kind = CommandLine::Batch;
    if (!search) return failure("--search S is missing");
    if (!replace) return failure("--replace R is missing");
    line.spec.ignoreCase = !matchCase;
    line.spec.search = argumentText(searchBytes, &line.spec.searchIsBytes);
    line.spec.replacement = argumentText(replaceBytes, &line.spec.replacementIsBytes);
    // As in the window, an empty replacement is refused: no text is ever deleted with this tool.
    if (line.spec.search.isEmpty()) return failure("the search string is empty");
    if (line.spec.replacement.isEmpty())
        return failure("the replacement string is empty; TALUN replaces text, it deletes none");
    for (const auto& [which, s, isBytes] :
         {std::tuple{"search", line.spec.search, line.spec.searchIsBytes},
          std::tuple{"replacement", line.spec.replacement, line.spec.replacementIsBytes}}) {
        if (const QByteArray problem = stringProblem(which, s, isBytes); !problem.isEmpty())
            return failure(problem);
    }
    if (line.files.isEmpty()) return failure("no FILE given");
    return line;
}

namespace {

void writeText(std::FILE* to, const QByteArray& text) {
    std::fwrite(text.constData(), 1, size_t(text.size()), to);
}

// A file's name or the system's text about it, shown in one line of a message.
QByteArray shown(const QByteArray& path) {
    return oneLine(path);
}

QByteArray filesCount(qsizetype n) {
    return QByteArray::number(n) + (n == 1 ? " file" : " files");
}

// What the journal has to say of earlier runs' files.
void reportOutcomes(const QList<JournalOutcome>& outcomes, std::FILE* to) {
    for (const JournalOutcome& o : outcomes)
        writeText(to, "talun: " + shown(o.path) + ": " + oneLine(o.text.toUtf8()) + '\n');
}

// Colours for a terminal that takes them.
struct Palette {
    const char *before = "", *after = "", *plain = "";
};

Palette paletteFor(std::FILE* out) {
    const QByteArray term = qgetenv("TERM");
    if (!::isatty(::fileno(out)) || term.isEmpty() || term == "dumb" ||
        qEnvironmentVariableIsSet("NO_COLOR"))
        return {};
    return {"\033[31m", "\033[32m", "\033[0m"};
}

int runPreview(const CommandLine& line, std::FILE* out, std::FILE* err) {
    const Palette colour = paletteFor(out);
    qsizetype changing = 0;
    QList<QByteArray> refused;
    for (const QByteArray& file : line.files) {
        try {
            const FilePreview preview = previewFile(file, line.spec);
            for (const LineChange& change : preview.lines) {
                const QByteArray at = shown(file) + ':' + QByteArray::number(change.line + 1) + ':';
                writeText(out, at + colour.before + '-' + oneLine(change.before, true) +
                                   colour.plain + '\n');
                writeText(out, at + colour.after + '+' + oneLine(change.after, true) +
                                   colour.plain + '\n');
            }
            if (!preview.lines.isEmpty()) {
                ++changing;
                writeText(out, shown(file) + ": " + QByteArray::number(preview.lines.size()) +
                                   (preview.lines.size() == 1 ? " line" : " lines") +
                                   " would change\n");
            }
            if (preview.stoppedAtLine)
                writeText(err, "talun: " + shown(file) +
                                   ": Text greater than 32K after "
                                   "replacing; line " +
                                   QByteArray::number(*preview.stoppedAtLine + 1) +
                                   " and the lines after it would be left as they are\n");
        } catch (const FileError& e) {
            writeText(err, "talun: " + shown(e.nativePath()) + ": " + oneLine(e.reason().toUtf8()) +
                               '\n');
            refused.append(file);
        }
    }
    writeText(out, (changing > 0 ? filesCount(changing) + " would change"
                                 : QByteArray("Nothing would change")) +
                       "; nothing was written.\n");
    if (!refused.isEmpty())
        writeText(err, "talun: " + filesCount(refused.size()) + " could not be previewed\n");
    if (std::fflush(out) != 0 || std::ferror(out)) return BatchError;
    return !refused.isEmpty() ? BatchError : changing > 0 ? BatchReplaced : BatchNothingReplaced;
}

int runUndo(std::FILE* out, std::FILE* err) {
    // A run that was killed is recovered first, so that what it wrote counts as written.
    reportOutcomes(recoverInterruptedRuns(), err);
    const UndoResult undo = undoLastRun();
    if (undo.stillRunning) {
        writeText(err, "talun: the last run is still going; nothing was undone\n");
        return BatchError;
    }
    if (undo.run.isEmpty()) {
        writeText(err, "talun: there is no run to undo\n");
        return BatchNothingReplaced;
    }
    qsizetype putBack = 0;
    for (const JournalOutcome& o : undo.files) {
        putBack += o.kind == JournalOutcome::PutBack;
        writeText(o.kind == JournalOutcome::PutBack ? out : err,
                  (o.kind == JournalOutcome::PutBack ? "" : "talun: ") + shown(o.path) + ": " +
                      oneLine(o.text.toUtf8()) + '\n');
    }
    writeText(out, filesCount(putBack) + " put back as they were before the run.\n");
    if (std::fflush(out) != 0 || std::ferror(out)) return BatchError;
    return putBack == undo.files.size() ? BatchReplaced : BatchError;
}

} // namespace

int runBatch(const QList<QByteArray>& arguments, std::FILE* out, std::FILE* err) {
    const CommandLine line = parseCommandLine(arguments);
    if (line.kind == CommandLine::Help) {
        const QByteArray usage = usageText();
        std::fwrite(usage.constData(), 1, size_t(usage.size()), out);
        return std::fflush(out) == 0 && !std::ferror(out) ? 0 : BatchError;
    }
    if (line.kind == CommandLine::Undo) {
        StopSignals stopping;
        return runUndo(out, err);
    }
    if (line.kind != CommandLine::Batch) {
        const QByteArray error =
            line.kind == CommandLine::Error ? line.error : "talun: --batch is missing";
        std::fprintf(err, "%s (see talun --help)\n", error.constData());
        return BatchError;
    }
    const auto report = [&](const QByteArray& text) {
        std::fwrite(text.constData(), 1, size_t(text.size()), err);
        std::fputc('\n', err);
    };

    StopSignals stopping;
    if (line.preview) return runPreview(line, out, err);
    reportOutcomes(recoverInterruptedRuns(), err);
    beginJournalRun("replace");
    bool failed = false;
    qsizetype done = 0, unchecked = 0, written = 0;
    QList<QByteArray> refused;
    // What the file layer has to say besides errors goes on the error stream with the file's
    // name; it is restored on every way out.
    struct Notices {
        NoticeSink old;
        ~Notices() {
            endJournalRun();
            setNoticeSink(std::move(old));
        }
    } notices{setNoticeSink([&](Notice notice, const QByteArray& path, const QString& text) {
        unchecked += notice == Notice::WritersUnchecked;
        if (notice == Notice::ReplacementUndone) {
            --written;
            failed = true;
            refused.append(path);
        }
        report("talun: " + shown(path) + ": " + oneLine(text.toUtf8()));
    })};
    for (const QByteArray& file : line.files) {
        if (stopSignal) break;
        ++done;
        try {
            const FileOutcome outcome = replaceInFile(file, line.spec);
            written += outcome.written;
            if (outcome.stoppedAtLine) {
                report("talun: " + shown(file) + ": Text greater than 32K after replacing; line " +
                       QByteArray::number(*outcome.stoppedAtLine + 1) +
                       " and the lines after it were left as they were");
                failed = true;
            }
        } catch (const FileError& e) {
            // One file refused does not stop the others.
            report("talun: " + shown(e.nativePath()) + ": " + oneLine(e.reason().toUtf8()));
            failed = true;
            refused.append(file);
        }
    }
    // Only now is it sure that every exchange stands.
    settleReplacements();
    const bool replaced = written > 0;
    const qsizetype left = line.files.size() - done;
    // Given one file, its own line already says it.
    if (!refused.isEmpty() && line.files.size() > 1) {
        QByteArray names;
        for (const QByteArray& name : refused)
            names += (names.isEmpty() ? "" : ", ") + shown(name);
        report("talun: " + filesCount(refused.size()) + (refused.size() == 1 ? " was" : " were") +
               " not processed: " + names);
    }
    if (stopSignal) {
        report(QByteArray("talun: stopped by ") + signalName(stopSignal) + "; " + filesCount(left) +
               (left == 1 ? " was" : " were") + " not processed");
        failed = true;
    }
    // The end message says only what is true of the files written: after an error with nothing
    // written, "did not find" would be as false as "finished".
    if (replaced || !failed) {
        QByteArray message = runEndMessage(replaced).toUtf8() + '\n';
        if (unchecked > 0)
            message += filesCount(unchecked) + (unchecked == 1 ? " was" : " were") +
                       " written in place without a lease: other programs writing to " +
                       (unchecked == 1 ? "it" : "them") + " could not be checked for.\n";
        std::fwrite(message.constData(), 1, size_t(message.size()), out);
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "talun: cannot write the end message: %s\n", std::strerror(errno));
        return BatchError;
    }
    return failed ? BatchError : replaced ? BatchReplaced : BatchNothingReplaced;
}

} // namespace talun
