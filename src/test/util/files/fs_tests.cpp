/*
 * Checks the fs path wrapper on POSIX: UTF-8 validation on the way in and out, path joining, and
 * opening files. Bad text must raise fs::filesystem_error both when an fs::path is built and when
 * a plain std::filesystem::path reaches PathToUtf8 or OpenFile. Ordinary open failures give a null
 * pointer instead, and joining onto a relative base ends the process.
 */
#include <gtest/gtest.h>

#include <test/fixtures/log_capture.h>
#include <util/files/fs.h>

#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>

namespace {

TEST(FsPathTest, NonAsciiNameSurvivesRoundTrip)
{
    // Mixes one-, two-, three- and four-byte UTF-8 sequences, so each encoded length is covered.
    const std::string name{"d\xC3\xA4t\xC3\xA9n \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC"};
    const fs::path p{name};
    EXPECT_EQ(fs::PathToUtf8(p), name);
    EXPECT_EQ(fs::path{fs::PathToUtf8(p)}, p);

    TempLogDir dir;
    const fs::path file{dir.Path() / p};
    std::FILE* f{fs::OpenFile(file, "wb")};
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    bool found{false};
    // Listing the directory shows which bytes were stored as the name; a successful open alone
    // would not.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        if (fs::PathToUtf8(entry.path().filename()) == name) found = true;
    }
    EXPECT_TRUE(found);
}

TEST(FsPathTest, InvalidUtf8IsRefused)
{
    const char* const INVALID[]{
        "\xFF",             // never a UTF-8 byte
        "abc\x80",          // continuation byte without a lead
        "\xC3",             // truncated two-byte form
        "\xE2\x82",         // truncated three-byte form
        "\xC0\x80",         // overlong NUL
        "\xE0\x80\xAF",     // overlong slash
        "\xED\xA0\x80",     // encoded surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xF5\x80\x80\x80", // lead byte out of range
    };
    for (const char* text : INVALID) {
        // A try block rather than EXPECT_THROW, because the error code and message are checked
        // too.
        try {
            const fs::path p{text};
            ADD_FAILURE() << "accepted " << fs::PathToUtf8(p);
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
            EXPECT_NE(std::string{e.what()}.find("Cannot convert character sequence"), std::string::npos);
        }
    }
    // Native text that did not come through the checked constructors.
    const std::filesystem::path raw{std::string{"a\xFF"}};
    EXPECT_THROW(fs::PathToUtf8(raw), fs::filesystem_error);
}

TEST(FsPathTest, NulCharacterIsRefused)
{
    // The explicit length 15 keeps the bytes after the NUL; without it the string would end at
    // "data".
    const std::string with_nul{"data\0/../../etc", 15};
    EXPECT_THROW(fs::path{with_nul}, fs::filesystem_error);
    EXPECT_THROW(fs::path{std::string_view{with_nul}}, fs::filesystem_error);
    const std::filesystem::path raw{with_nul};
    EXPECT_THROW(fs::PathToUtf8(raw), fs::filesystem_error);
    EXPECT_THROW(fs::OpenFile(raw, "rb"), fs::filesystem_error);
}

TEST(FsPathTest, StandardArithmetic)
{
    const fs::path base{"/data/dir"};
    const fs::path joined{base / "blocks" / "blk00000.dat"};
    EXPECT_EQ(fs::PathToUtf8(joined), "/data/dir/blocks/blk00000.dat");
    EXPECT_EQ(fs::PathToUtf8(joined.parent_path()), "/data/dir/blocks");
    EXPECT_EQ(fs::PathToUtf8(joined.filename()), "blk00000.dat");
    EXPECT_TRUE(base.is_absolute());
    EXPECT_FALSE(fs::path{"relative"}.is_absolute());
}

TEST(FsPathTest, JoinOntoAbsolute)
{
    const fs::path base{"/data/dir"};
    // An empty path must leave base unchanged, whereas a plain operator/ would append a trailing
    // slash.
    EXPECT_EQ(fs::PathToUtf8(fs::JoinOntoAbsolute(base, fs::path{})), "/data/dir");
    EXPECT_EQ(fs::PathToUtf8(fs::JoinOntoAbsolute(base, "wallets/w1")), "/data/dir/wallets/w1");
    EXPECT_EQ(fs::PathToUtf8(fs::JoinOntoAbsolute(base, "/elsewhere")), "/elsewhere");
}

TEST(FsPathDeathTest, JoinOntoRelativeBaseStops)
{
    // The statement runs in a child process, and the pattern is matched against its stderr, hence
    // the escaped parentheses.
    EXPECT_DEATH(fs::JoinOntoAbsolute(fs::path{"relative"}, "x"), "base.is_absolute\\(\\)");
}

// Files the process opens are not given to the programs it starts.
TEST(FsPathTest, OpenFileClosesOnExec)
{
    TempLogDir dir;
    // "wb" comes first because it creates the file that "rb" and "r+b" need.
    for (const char* mode : {"wb", "ab", "rb", "r+b"}) {
        std::FILE* f{fs::OpenFile(dir.Path() / "file", mode)};
        ASSERT_NE(f, nullptr) << mode;
        const int flags{fcntl(fileno(f), F_GETFD)};
        // The sign test matters: a failed fcntl returns -1, whose bits are all set and would look
        // like FD_CLOEXEC.
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << mode;
        std::fclose(f);
    }
}

TEST(FsPathTest, OpenFileFailsWithNull)
{
    TempLogDir dir;
    // Here the parent directory is absent; in the next check only the file is.
    EXPECT_EQ(fs::OpenFile(dir.Path() / "missing" / "file", "rb"), nullptr);
    EXPECT_EQ(fs::OpenFile(dir.Path() / "absent", "rb"), nullptr);
    std::FILE* f{fs::OpenFile(dir.Path() / "present", "w")};
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

} // namespace
