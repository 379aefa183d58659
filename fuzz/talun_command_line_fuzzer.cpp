// TALUN's command line from any argument vector (arguments split at NUL bytes): a wrong one is
// refused with one line, and a batch run only ever takes the files, strings and case that a
// plain reading of the arguments gives (options before `--`, each value the next argument).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "talun/batch.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "talun_command_line: %s\n", what);
        std::abort();
    }
}

// What the arguments say, read without any of the parser's code.
struct Reading {
    bool batch = false, matchCase = false, search = false, replace = false;
    QByteArray searchValue, replaceValue;
    QList<QByteArray> files;
};

Reading Read(const QList<QByteArray>& args) {
    Reading r;
    bool onlyFiles = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QByteArray& a = args[i];
        if (onlyFiles || a == "-" || !a.startsWith('-')) {
            r.files.append(a);
        } else if (a == "--") {
            onlyFiles = true;
        } else if (a == "--batch") {
            r.batch = true;
        } else if (a == "--match-case") {
            r.matchCase = true;
        } else if ((a == "--search" || a == "--replace") && i + 1 < args.size()) {
            (a == "--search" ? r.search : r.replace) = true;
            (a == "--search" ? r.searchValue : r.replaceValue) = args[++i];
        } else if (a.startsWith("--search=") || a.startsWith("--replace=")) {
            const bool s = a.startsWith("--search=");
            (s ? r.search : r.replace) = true;
            (s ? r.searchValue : r.replaceValue) = a.mid(a.indexOf('=') + 1);
        }
    }
    return r;
}

// The bytes a batch string stands for.
QByteArray BytesOf(const QString& s, bool isBytes) {
    return isBytes ? s.toLatin1() : s.toUtf8();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QList<QByteArray> args;
    const QByteArray all(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (!all.isEmpty()) args = all.split('\0');
    if (args.size() > 24) return 0;
    const talun::CommandLine line = talun::parseCommandLine(args);
    switch (line.kind) {
    case talun::CommandLine::Error:
        Check(!line.error.isEmpty(), "a refusal without a message");
        Check(!line.error.contains('\n'), "a refusal of more than one line");
        break;
    case talun::CommandLine::Batch: {
        const Reading r = Read(args);
        Check(r.batch && r.search && r.replace,
              "a batch run without --batch, --search or --replace");
        Check(line.files == r.files && !line.files.isEmpty(), "the files are not the arguments");
        for (const QByteArray& f : line.files)
            Check(f == "-" || !f.startsWith('-') || args.indexOf("--") >= 0,
                  "an option taken for a file");
        Check(BytesOf(line.spec.search, line.spec.searchIsBytes) == r.searchValue,
              "the search string is not the one given");
        Check(BytesOf(line.spec.replacement, line.spec.replacementIsBytes) == r.replaceValue,
              "the replacement is not the one given");
        Check(line.spec.ignoreCase == !r.matchCase, "the case rule is not the one given");
        break;
    }
    case talun::CommandLine::Undo:
        Check(args.contains("--undo") && line.files.isEmpty() && !args.contains("--batch"),
              "an undo asked for without --undo, or with more");
        break;
    case talun::CommandLine::Help:
    case talun::CommandLine::Window:
        break;
    }
    return 0;
}
