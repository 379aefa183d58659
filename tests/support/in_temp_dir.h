// A test fixture that runs each test in a fresh empty folder of its own, so that files the
// engine makes (DEBUG.LOG among them) never meet those of another test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/subprocess.h"

namespace kivtest {

class InTempDir : public ::testing::Test {
public:
    // The whole content of a file in the test's folder; empty when it is missing.
    static std::string ReadFile(const std::string& name) { return read_file(name); }
    static void WriteFile(const std::string& name, const std::string& bytes) {
        write_file(name, bytes);
    }
    static bool FileExists(const std::string& name) {
        struct stat info;
        return lstat(name.c_str(), &info) == 0;
    }
    static bool FolderIsEmpty(const std::string& name) { return std::filesystem::is_empty(name); }

protected:
    void SetUp() override {
        folder_ = std::make_unique<TempDir>();
        dir_ = folder_->path();
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        folder_.reset();
    }

    std::string dir_;

private:
    std::unique_ptr<TempDir> folder_;
    std::filesystem::path old_;
};

} // namespace kivtest
