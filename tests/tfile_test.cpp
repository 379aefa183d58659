// Binary files: the open/create/delete rules, positions, the counted file numbers and the
// 256-byte limit on the joined name. Built for every build; each test runs in a fresh folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kiv20/tfile.h"
#include "kiv20/ttxtfile.h"
#include "support/in_temp_dir.h"
#include "support/sparse_file.h"

namespace {

using TFileTest = kivtest::InTempDir;

const std::string kHundredBytes(100, 'x');

TEST_F(TFileTest, AMissingFileIsLeftClosedUncountedAndAppendCreatesIt) {
    dword counted = TFile::numFilesCreated;
    TFile file(".", "NEW.DAT");
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(file.IsClosed());
    EXPECT_EQ(file.FileNumber(), kivNO_FILE_NUMBER);
    EXPECT_EQ(TFile::numFilesCreated, counted);
    EXPECT_FALSE(FileExists("NEW.DAT")); // construction never creates
    EXPECT_TRUE(file.Append());
    EXPECT_TRUE(file.IsOpen());
    EXPECT_TRUE(FileExists("NEW.DAT"));
    EXPECT_EQ(TFile::numFilesCreated, counted); // a file opened later gets no number
}

TEST_F(TFileTest, FilesOpenedAtConstructionAreNumberedAsAStack) {
    for (const char* name : {"A", "B", "C"})
        WriteFile(name, "");
    dword base = TFile::numFilesCreated;
    auto* a = new TFile(".", "A");
    auto* b = new TFile(".", "B");
    EXPECT_EQ(a->FileNumber(), base);
    EXPECT_EQ(b->FileNumber(), base + 1);
    delete b;
    delete new TFile(".", "MISSING"); // never opened: leaves the counter alone
    auto* c = new TFile(".", "C");
    EXPECT_EQ(c->FileNumber(), base + 1);
    delete c;
    delete a;
    EXPECT_EQ(TFile::numFilesCreated, base);
}

TEST_F(TFileTest, CreateNeverOverwritesAndLeavesTheFileClosed) {
    WriteFile("OLD.DAT", "keep me");
    TFile old(".", "OLD.DAT");
    EXPECT_FALSE(old.Create());
    old.Close();
    EXPECT_FALSE(old.Create());
    EXPECT_EQ(ReadFile("OLD.DAT"), "keep me");

    TFile made(".", "MADE.DAT");
    EXPECT_TRUE(made.Create());
    EXPECT_TRUE(made.IsClosed());
    EXPECT_TRUE(FileExists("MADE.DAT"));
    EXPECT_EQ(ReadFile("MADE.DAT"), "");
}

TEST_F(TFileTest, DeleteRefusesAnOpenFileAndCloseWorksOnce) {
    WriteFile("GONE.DAT", "x");
    TFile file(".", "GONE.DAT");
    ASSERT_TRUE(file.IsOpen());
    EXPECT_FALSE(file.Delete());
    EXPECT_TRUE(FileExists("GONE.DAT"));
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.Close());
    EXPECT_TRUE(file.Delete());
    EXPECT_FALSE(FileExists("GONE.DAT"));
    EXPECT_FALSE(file.Delete());
}

TEST_F(TFileTest, TruncateEmptiesAnOpenFileAndClosesIt) {
    WriteFile("T.DAT", kHundredBytes);
    TFile file(".", "T.DAT");
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.Truncate());
    EXPECT_TRUE(file.IsClosed());
    EXPECT_TRUE(FileExists("T.DAT"));
    EXPECT_EQ(ReadFile("T.DAT"), "");
}

TEST_F(TFileTest, ReadAndWriteMoveWholeItemsOnly) {
    WriteFile("R.DAT", "0123456789");
    TFile file(".", "R.DAT");
    unsigned char data[16] = {};
    EXPECT_TRUE(file.Seek(5));
    EXPECT_FALSE(file.Read(data, 10)); // only 5 bytes left
    EXPECT_TRUE(file.SeekTOF());
    EXPECT_FALSE(file.Read(data, 0));
    EXPECT_FALSE(file.Write(data, 0));
    EXPECT_TRUE(file.Read(data, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "0123");
    EXPECT_TRUE(file.Seek(8));
    EXPECT_TRUE(file.Write(reinterpret_cast<const unsigned char*>("ABCD"), 4));
    file.Close();
    EXPECT_EQ(ReadFile("R.DAT"), "01234567ABCD");
}

TEST_F(TFileTest, AClosedFileRefusesEveryMoveAndAnswersZeroForPositions) {
    TFile file(".", "NONE.DAT");
    unsigned char data[4] = {};
    EXPECT_FALSE(file.Read(data, 1));
    EXPECT_FALSE(file.Write(data, 1));
    EXPECT_FALSE(file.Seek(0));
    EXPECT_FALSE(file.SeekTOF());
    EXPECT_FALSE(file.SeekEOF());
    EXPECT_FALSE(file.AtTOF());
    EXPECT_FALSE(file.AtEOF());
    EXPECT_EQ(file.FilePos(), 0u);
    EXPECT_EQ(file.FileSize(), 0u);
}

TEST_F(TFileTest, PositionQueriesKeepThePosition) {
    WriteFile("P.DAT", kHundredBytes);
    TFile file(".", "P.DAT");
    struct Case {
        dword pos;
        bool atTOF;
        bool atEOF;
    };
    // "At" answers false exactly at the place it names: the sense callers of AtEOF rely on.
    for (const Case& test : {Case{0, false, true}, Case{10, true, true}, Case{99, true, true},
                             Case{100, true, false}}) {
        ASSERT_TRUE(file.Seek(test.pos));
        EXPECT_EQ(file.AtTOF(), test.atTOF) << test.pos;
        EXPECT_EQ(file.AtEOF(), test.atEOF) << test.pos;
        EXPECT_EQ(file.FileSize(), 100u);
        EXPECT_EQ(file.FilePos(), test.pos);
    }
}

// A file at or past the size limit (made elsewhere, or grown by the limit's own last write): its
// end answers the limit, the queries go back to the true position, and nothing is written, least
// of all over the file's start at a position cut down to 32 bits.
TEST_F(TFileTest, PositionsPastTheSizeLimitAreNeverTakenForSmallerOnes) {
    using kivtest::kDosFileLimit;
    const std::string head = "the start of the file";
    for (std::uint64_t size :
         {kDosFileLimit - 1, kDosFileLimit, kivtest::kFourGiB, kivtest::kFourGiB + head.size()}) {
        if (!kivtest::make_sparse_file("BIG.DAT", head, size))
            GTEST_SKIP() << "no file of " << size << " bytes here";
        const bool room = size < kDosFileLimit;
        {
            TFile file(".", "BIG.DAT");
            ASSERT_TRUE(file.IsOpen());
            EXPECT_EQ(file.FileSize(), room ? size : kDosFileLimit) << size;
            ASSERT_TRUE(file.SeekEOF());
            EXPECT_EQ(file.FilePos(), room ? size : kDosFileLimit) << size;
            EXPECT_EQ(file.FileSize(), room ? size : kDosFileLimit) << size;
            EXPECT_FALSE(file.AtEOF()) << size;
            EXPECT_TRUE(file.AtTOF()) << size;
            EXPECT_EQ(file.Write(reinterpret_cast<const unsigned char*>("+"), 1), room) << size;
            EXPECT_FALSE(file.Write(reinterpret_cast<const unsigned char*>("+"), 1)) << size;
            // The limit as a position is the end only of a file exactly that long.
            ASSERT_TRUE(file.Seek(kivFILE_SIZE_LIMIT));
            EXPECT_EQ(file.AtEOF(), size > kDosFileLimit) << size;
            EXPECT_FALSE(file.Write(reinterpret_cast<const unsigned char*>("+"), 1)) << size;
        }
        EXPECT_EQ(kivtest::file_size("BIG.DAT"), room ? size + 1 : size);
        EXPECT_EQ(kivtest::read_at("BIG.DAT", 0, head.size() + 1), head + '\0') << size;
        EXPECT_EQ(kivtest::read_at("BIG.DAT", size, 2), room ? "+" : "") << size;
    }
}

// A write that would carry the file past the limit writes the bytes that fit and reports false.
TEST_F(TFileTest, AWriteAcrossTheSizeLimitStopsAtIt) {
    using kivtest::kDosFileLimit;
    if (!kivtest::make_sparse_file("EDGE.DAT", "start", kDosFileLimit - 2))
        GTEST_SKIP() << "no file of 4 GiB here";
    {
        TFile file(".", "EDGE.DAT");
        ASSERT_TRUE(file.SeekEOF());
        EXPECT_FALSE(file.Write(reinterpret_cast<const unsigned char*>("XYZ"), 3));
        EXPECT_EQ(file.FilePos(), kivFILE_SIZE_LIMIT);
    }
    EXPECT_EQ(kivtest::file_size("EDGE.DAT"), kDosFileLimit);
    EXPECT_EQ(kivtest::read_at("EDGE.DAT", kDosFileLimit - 3, 8), std::string("\0XY", 3));
    EXPECT_EQ(kivtest::read_at("EDGE.DAT", 0, 5), "start");
}

// A log that is a pipe, watched by another program, has no positions: every write still goes.
TEST_F(TFileTest, AStreamWithoutPositionsIsStillWritten) {
    ASSERT_EQ(mkfifo("PIPE", 0644), 0);
    const int reader = open("PIPE", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        TFile pipe(".", "PIPE");
        ASSERT_TRUE(pipe.IsOpen());
        EXPECT_FALSE(pipe.SeekEOF());
        EXPECT_TRUE(pipe.Write(reinterpret_cast<const unsigned char*>("line\r\n"), 6));
    }
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 6);
    EXPECT_STREQ(got, "line\r\n");
    close(reader);
}

TEST_F(TFileTest, ExistsCountsAnOpenFileEvenAfterItWasRemoved) {
    WriteFile("E.DAT", "x");
    TFile file(".", "E.DAT");
    std::remove("E.DAT");
    EXPECT_TRUE(file.Exists());
    file.Close();
    EXPECT_FALSE(file.Exists());
}

// Runs `check` as an ordinary user, for whom a read-only file really is read-only: root writes
// to it anyway, so as root the check runs in a child that gives up root first. True when every
// expectation of the check held.
template <typename Check> bool AsOrdinaryUser(Check check) {
    if (geteuid() != 0) return check();
    constexpr uid_t kNobody = 65534;
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TFileTest, AReadOnlyFileCountsAsMissingAndIsNeitherOpenedNorReplaced) {
    WriteFile("RO.DAT", "old");
    chmod("RO.DAT", 0444);
    chmod(".", 0777); // only the file's own mode may stand in the way
    EXPECT_TRUE(AsOrdinaryUser([] {
        TFile file(".", "RO.DAT");
        return !file.IsOpen() && !file.Exists() && !file.Append();
    }));
    EXPECT_EQ(ReadFile("RO.DAT"), "old");
}

TEST_F(TFileTest, NamesAndTheDirectoryAreKeptWhole) {
    mkdir("sub", 0755);
    WriteFile("sub/IN.DAT", "x");
    TFile file("sub", "IN.DAT");
    EXPECT_TRUE(file.IsOpen());
    EXPECT_STREQ(file.FilePath(), "sub");
    EXPECT_STREQ(file.FileName(), "IN.DAT");
}

// Path and name take at most 254 characters: with the separator and the zero that is 256.
TEST_F(TFileTest, AJoinedNameThatDoesNotFitIsRefusedNotCut) {
    const std::string name(252, 'n');
    struct Case {
        std::string path;
        bool fits;
    };
    for (const Case& test :
         {Case{"./", true}, Case{"./.", false}, Case{std::string(300, '/'), false}}) {
        std::remove(name.c_str());
        TFile file(test.path.c_str(), name.c_str());
        EXPECT_EQ(file.Create(), test.fits) << test.path.size();
        EXPECT_EQ(file.Append(), test.fits);
        EXPECT_EQ(file.Exists(), test.fits);
        file.Close();
        EXPECT_EQ(file.Delete(), test.fits);
        EXPECT_TRUE(FolderIsEmpty(dir_)) << "no file under a cut name";
    }
}

// The console build opens files again in the mode of their type letter: b for a file, t for a
// text file, whose own constructor still opened it in binary mode.
#ifdef KIV20_CONSOLE
struct TypedFile : TFile {
    using TFile::TFile;
    char Type() const { return theFileType; }
};
struct TypedTextFile : TTextFile {
    using TTextFile::TTextFile;
    char Type() const { return theFileType; }
};

TEST_F(TFileTest, TheTypeLetterIsBForFilesAndTForTextFiles) {
    EXPECT_EQ(TypedFile(".", "F").Type(), 'b');
    EXPECT_EQ(TypedTextFile(".", "F").Type(), 't');
}
#endif

} // namespace
