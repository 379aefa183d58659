#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "pc/dos.h"
#include "support/subprocess.h"

namespace {

TEST(DosFilesTest, BackslashesSeparateFolders) {
    kivtest::TempDir dir;
    std::string dosName = dir.path() + "\\NOTE.TXT";
    std::FILE* f = dos::fopen(dosName.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("hi", f);
    std::fclose(f);
    EXPECT_EQ(kivtest::read_file(dir.file("NOTE.TXT")), "hi");
    EXPECT_EQ(dos::remove(dosName.c_str()), 0);
    EXPECT_EQ(dos::fopen(dosName.c_str(), "rb"), nullptr);
}

TEST(DosFilesTest, NamesBeyondTheHostsLimitAreRefused) {
    std::string longName(5000, 'a');
    errno = 0;
    EXPECT_EQ(dos::fopen(longName.c_str(), "wb"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(dos::remove(longName.c_str()), -1);
}

} // namespace
