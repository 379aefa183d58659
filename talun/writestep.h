// Instants inside a file's write at which a test acts as another program would, or stops the run.
// Never set in the program itself; only the tests include this.
#pragma once

#include <functional>

namespace talun {

enum class WriteStep {
    BeforeExchange,
    AfterExchange,
    JournalFlushed,     // in place: the journal holds the old text, the file is not yet touched
    BeforeInPlaceWrite, // in place: every check is done; the write follows at once
    AfterInPlaceWrite,  // in place: the new bytes are in, the file not yet cut to their length
    BeforeTakeBack,     // an exchange is about to be taken back
};
void setWriteStepHook(std::function<void(WriteStep)> hook);

} // namespace talun
