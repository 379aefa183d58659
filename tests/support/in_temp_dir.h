// A test fixture that runs each test in a fresh empty folder of its own, so that files the
// engine makes (DEBUG.LOG among them) never meet those of another test.
//
// Plain POSIX calls only: std::filesystem::path frees some of its storage with free() inside the
// C++ library although it took it through the engine's operator new, which a test binary on the
// engine heap does not survive.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace kivtest {

class InTempDir : public ::testing::Test {
public:
    // The whole content of a file in the test's folder; empty when it is missing.
    static std::string ReadFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void WriteFile(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static bool FileExists(const std::string& name) {
        struct stat info;
        return lstat(name.c_str(), &info) == 0;
    }
    static bool FolderIsEmpty(const std::string& name) {
        DIR* folder = opendir(name.c_str());
        if (!folder) return false;
        int entries = 0;
        while (dirent* entry = readdir(folder))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
        closedir(folder);
        return entries == 0;
    }
    static void RemoveAll(const std::string& name) {
        nftw(
            name.c_str(),
            [](const char* path, const struct stat*, int, FTW*) { return std::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivtest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        old_ = here;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_.c_str()), 0);
        RemoveAll(dir_);
    }

    std::string dir_;

private:
    std::string old_;
};

} // namespace kivtest
