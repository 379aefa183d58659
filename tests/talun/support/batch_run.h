// A batch run in the test's own process, with what it prints caught.
#pragma once

#include "batch.h"

#include <QByteArray>
#include <QList>
#include <cstdio>
#include <cstdlib>

namespace talun_test {

struct BatchRun {
    int status;
    QByteArray out, err;
};

inline BatchRun batch(const QList<QByteArray>& args) {
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    std::FILE* out = ::open_memstream(&outText, &outSize);
    std::FILE* err = ::open_memstream(&errText, &errSize);
    BatchRun run{talun::runBatch(args, out, err), {}, {}};
    std::fclose(out);
    std::fclose(err);
    run.out = QByteArray(outText, qsizetype(outSize));
    run.err = QByteArray(errText, qsizetype(errSize));
    std::free(outText);
    std::free(errText);
    return run;
}

inline QList<QByteArray> replaceArgs(const char* search, const char* replacement) {
    return {"--batch", "--search", search, "--replace", replacement};
}

} // namespace talun_test
