#include "batch.h"

#include "textfile.h"

#include <cstring>
#include <optional>

namespace talun {

namespace {

// Files whose new content waits beside them for one flush to the disk.
constexpr qsizetype WriteGroupSize = 64;

const char* const Usage = "usage: talun --batch --search S --replace R [--match-case] FILE...";

struct BatchOptions {
    ReplaceSpec spec{QString(), QString(), true};
    QStringList files;
};

// The value of `--name V` or `--name=V` at `args[i]`, moving `i` past it.
std::optional<QString> optionValue(const QStringList& args, qsizetype& i, QStringView name,
                                   bool& matched) {
    const QString& arg = args[i];
    matched = arg == name || (arg.startsWith(name) && arg.sliced(name.size()).startsWith(u'='));
    if (!matched) return std::nullopt;
    if (arg.size() > name.size()) return arg.sliced(name.size() + 1);
    if (++i == args.size()) return std::nullopt;
    return args[i];
}

// Empty with a message on `err` when the command line is wrong.
std::optional<BatchOptions> parseOptions(const QStringList& args, QTextStream& err) {
    BatchOptions options;
    bool search = false, replace = false, onlyFiles = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (onlyFiles || arg == u"-" || !arg.startsWith(u'-')) {
            options.files.append(arg);
            continue;
        }
        bool matched = false;
        if (arg == u"--") {
            onlyFiles = true;
        } else if (arg == u"--batch") {
        } else if (arg == u"--match-case") {
            options.spec.ignoreCase = false;
        } else if (auto v = optionValue(args, i, u"--search", matched); matched) {
            if (!v) break;
            options.spec.search = *v;
            search = true;
        } else if (auto v = optionValue(args, i, u"--replace", matched); matched) {
            if (!v) break;
            options.spec.replacement = *v;
            replace = true;
        } else {
            err << "talun: unknown option " << arg << "\n" << Usage << "\n";
            return std::nullopt;
        }
    }
    if (!search || !replace) {
        err << "talun: --search and --replace each need a value\n" << Usage << "\n";
        return std::nullopt;
    }
    if (options.spec.search.isEmpty() || options.spec.replacement.isEmpty() ||
        options.files.isEmpty()) {
        // The window refuses the same run, and so no text is ever deleted with this tool.
        err << missingValuesLines().join(u'\n') << "\n";
        return std::nullopt;
    }
    for (const QString* s : {&options.spec.search, &options.spec.replacement}) {
        if (s->size() > MaxStringLength) {
            err << "talun: the search and replacement strings take at most " << MaxStringLength
                << " characters\n";
            return std::nullopt;
        }
    }
    return options;
}

} // namespace

bool isBatchInvocation(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--batch") == 0) return true;
    return false;
}

QStringList decodeArguments(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(decodeBytes(QByteArrayView(argv[i])));
    return args;
}

int runBatch(const QStringList& arguments, QTextStream& out, QTextStream& err) {
    const std::optional<BatchOptions> options = parseOptions(arguments, err);
    if (!options) return BatchError;
    bool replaced = false, failed = false;
    WriteBatch writes;
    try {
        for (const QString& file : options->files) {
            // A file named twice is read again only once its first result is in place; the
            // group size bounds what a crash could leave behind beside the files.
            if (writes.holds(file) || writes.size() == WriteGroupSize) writes.commit();
            FileText text = loadTextFile(file);
            const LinesResult lines = replaceLines(text, options->spec, MemoCapacityBytes);
            replaced = replaced || lines.replaced;
            if (lines.stoppedAtLine) {
                err << "talun: " << file << ": Text greater than 32K after replacing; line "
                    << *lines.stoppedAtLine << " and the lines after it were left as they were\n";
                failed = true;
            }
            writes.add(file, fileBytes(file, text));
        }
        writes.commit();
    } catch (const FileError& e) {
        // The files before the one that failed were processed, as the window's run does.
        err << "talun: " << e.path() << ": " << e.reason() << "\n";
        failed = true;
        try {
            writes.commit();
        } catch (const FileError& again) {
            err << "talun: " << again.path() << ": " << again.reason() << "\n";
        }
    }
    out << runEndMessage(replaced) << "\n";
    return failed ? BatchError : replaced ? BatchReplaced : BatchNothingReplaced;
}

} // namespace talun
