#include <compat/files.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

class RegularFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[]{"/tmp/regular_file_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        for (const char* name : {"/file", "/fifo", "/link", "/null", "/zero", "/new"})
            unlink((m_dir + name).c_str());
        rmdir((m_dir + "/dir").c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_F(RegularFileTest, OpensRegularFilesAndRefusesEveryOtherKindAtOnce)
{
    const std::string file{m_dir + "/file"};
    std::FILE* out{std::fopen(file.c_str(), "wb")};
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fputs("abc", out), 1);
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_EQ(mkfifo((m_dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((m_dir + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(file.c_str(), (m_dir + "/link").c_str()), 0);

    for (const std::string& path : {file, m_dir + "/link"}) {
        std::string why;
        std::FILE* in{compat::OpenRegularFileForReading(path, why)};
        ASSERT_NE(in, nullptr) << path;
        char buffer[4]{};
        // The stream reads in blocking mode again.
        EXPECT_EQ(std::fread(buffer, 1, 3, in), 3u);
        EXPECT_EQ(std::string(buffer), "abc");
        std::fclose(in);
    }
    // A FIFO without a writer would block a plain open; here it fails at once.
    const std::pair<std::string, std::string> refused[]{
        {m_dir + "/fifo", "not a regular file"},
        {m_dir + "/dir", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {m_dir + "/missing", "cannot open it"},
    };
    for (const auto& [path, reason] : refused) {
        std::string why;
        EXPECT_EQ(compat::OpenRegularFileForReading(path, why), nullptr) << path;
        EXPECT_EQ(why, reason) << path;
    }
}

} // namespace

// The log's open for appending: a regular file (made when absent) or the null
// device (a node of the test's own with its numbers) is opened; a pipe,
// with or without a reader, and another device are refused at once.
TEST_F(RegularFileTest, AppendingOpensRegularFilesAndTheNullDeviceOnly)
{
    ASSERT_EQ(mkfifo((m_dir + "/fifo").c_str(), 0600), 0);
    struct Row
    {
        std::string path;
        bool opens;
    };
    std::vector<Row> rows{{m_dir + "/new", true}, {m_dir + "/new", true}, {m_dir + "/fifo", false}};
    if (mknod((m_dir + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        rows.push_back({m_dir + "/null", true});
    if (mknod((m_dir + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
        rows.push_back({m_dir + "/zero", false});
    for (const auto& row : rows) {
        bool not_regular{true};
        std::FILE* file{compat::OpenFileForAppending(row.path, not_regular)};
        EXPECT_EQ(file != nullptr, row.opens) << row.path;
        EXPECT_EQ(not_regular, !row.opens) << row.path;
        if (file) {
            EXPECT_EQ(std::fputs("line\n", file), 1) << row.path;
            EXPECT_EQ(std::fclose(file), 0) << row.path;
        }
    }
    // Appended to, not replaced.
    std::FILE* in{std::fopen((m_dir + "/new").c_str(), "rb")};
    ASSERT_NE(in, nullptr);
    char buffer[32]{};
    EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), in), 10u);
    std::fclose(in);
    EXPECT_EQ(std::string{buffer}, "line\nline\n");
    // A pipe with a reader is refused too, never written to.
    const int reader{::open((m_dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK)};
    ASSERT_GE(reader, 0);
    bool not_regular{false};
    EXPECT_EQ(compat::OpenFileForAppending(m_dir + "/fifo", not_regular), nullptr);
    EXPECT_TRUE(not_regular);
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}
