// Runs a program of the project as a user would: in a given folder, with extra environment
// settings, bounded in time; collects its output and exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kivtest {

struct RunResult {
    int status = -1; // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out; // standard output
    std::string err; // standard error
};

struct RunOptions {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env; // added to (or replacing) ours
    std::string cwd;                                      // empty: the current folder
    std::string input;                                    // written to standard input, then closed
    int timeout_ms = 20000;
};

RunResult run(const std::string& program, const RunOptions& options = {});

// A fresh empty folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Starts `program` with `args` on a new pseudo-terminal, as its controlling terminal, with no
// key script and no signal blocked; its end of the terminal in *master. The child's pid.
int start_on_pty(const char* program, const std::vector<std::string>& args, int* master);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

} // namespace kivtest
