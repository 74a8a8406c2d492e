#include <compat/files.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
        for (const char* name : {"/file", "/fifo", "/link"})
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
