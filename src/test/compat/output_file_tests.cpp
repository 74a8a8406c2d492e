#include <compat/output_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class OutputFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[]{"/tmp/output_file_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const char* name) const { return m_dir + "/" + name; }
    static std::string Contents(const std::string& path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    static void Put(const std::string& path, const std::string& text) { std::ofstream{path} << text; }

    std::string m_dir;
};

// A fresh file is made only where nothing is: whatever regular file is
// under the name (one that looks like a leftover of an earlier write, a
// finished file, or someone's own) is kept with its bytes, and nothing
// else there is followed or replaced.
TEST_F(OutputFileTest, FreshFileTakesNothingUnderTheName)
{
    const std::string prefix{"head\xff\x03"};
    const std::vector<std::pair<const char*, std::string>> files{
        {"empty", ""},          {"part of a header", "hea"},
        {"a header", prefix},   {"a finished file", prefix + std::string(100'000, '\x01')},
        {"text", "my notes\n"}, {"binary", std::string{"\x00\x01\xfe\xff", 4}},
    };
    const std::string path{Path("out")};
    for (const auto& [name, before] : files) {
        Put(path, before);
        errno = 0;
        const compat::FreshFile fresh{compat::CreateFreshFile(path)};
        EXPECT_EQ(fresh.file, nullptr) << name;
        EXPECT_EQ(fresh.refused, compat::FreshFileRefusal::Exists) << name;
        EXPECT_EQ(errno, EEXIST) << name;
        EXPECT_EQ(Contents(path), before) << name;
        std::filesystem::remove(path);
    }

    // A file with a second name keeps both.
    Put(path, prefix);
    ASSERT_EQ(link(path.c_str(), Path("second").c_str()), 0);
    EXPECT_EQ(compat::CreateFreshFile(path).refused, compat::FreshFileRefusal::Exists);
    EXPECT_EQ(Contents(path), prefix);
    EXPECT_EQ(Contents(Path("second")), prefix);
    std::filesystem::remove(path);

    // A link is neither followed nor replaced, whatever it points at.
    const std::string target{Path("target")};
    Put(target, "");
    const std::string link{Path("link")};
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling{Path("dangling")};
    ASSERT_EQ(symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
    const std::string dir{Path("dir")};
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string& refused : {link, dangling, dir}) {
        errno = 0;
        const compat::FreshFile fresh{compat::CreateFreshFile(refused)};
        EXPECT_EQ(fresh.file, nullptr) << refused;
        EXPECT_EQ(fresh.refused, compat::FreshFileRefusal::NotAFile) << refused;
        EXPECT_EQ(errno, EEXIST) << refused;
    }
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));

    // Where nothing is, the file is made.
    const compat::FreshFile made{compat::CreateFreshFile(path)};
    ASSERT_NE(made.file, nullptr);
    EXPECT_EQ(std::fputs("new", made.file), 1);
    EXPECT_EQ(std::fclose(made.file), 0);
    EXPECT_EQ(Contents(path), "new");
}

// The file of a write still running is locked, which tells a later look
// at the name that it is in use; once the write is over its file is still
// not taken.
TEST_F(OutputFileTest, FreshFileTellsTheFileOfAWriteStillRunning)
{
    const std::string path{Path("out")};
    const compat::FreshFile first{compat::CreateFreshFile(path)};
    ASSERT_NE(first.file, nullptr);
    ASSERT_EQ(std::fputs("head", first.file), 1);
    ASSERT_EQ(std::fflush(first.file), 0);
    const int held{dup(fileno(first.file))};
    ASSERT_GE(held, 0);
    ASSERT_EQ(std::fclose(first.file), 0);

    const compat::FreshFile second{compat::CreateFreshFile(path)};
    EXPECT_EQ(second.file, nullptr);
    EXPECT_EQ(second.refused, compat::FreshFileRefusal::InUse);
    EXPECT_EQ(Contents(path), "head");

    close(held);
    const compat::FreshFile third{compat::CreateFreshFile(path)};
    EXPECT_EQ(third.file, nullptr);
    EXPECT_EQ(third.refused, compat::FreshFileRefusal::Exists);
    EXPECT_EQ(Contents(path), "head");
}

// An unnamed file is under no name until it is given one, from its
// descriptor: a name already taken is never replaced, and a file never
// named leaves nothing behind.
TEST_F(OutputFileTest, AnUnnamedFileTakesOnlyAFreeName)
{
    const auto entries = [this] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator{m_dir}) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    std::FILE* file{compat::CreateUnnamedFile(m_dir)};
    if (!file && errno == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files on " << m_dir;
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fputs("written", file), 1);
    ASSERT_EQ(std::fflush(file), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{});

    Put(Path("file"), "mine");
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    for (const std::string& taken : {Path("file"), Path("link"), Path("dir")}) {
        errno = 0;
        EXPECT_FALSE(compat::NameOpenFileExclusively(fileno(file), taken)) << taken;
        EXPECT_EQ(errno, EEXIST) << taken;
    }
    EXPECT_EQ(Contents(Path("file")), "mine");
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
    ASSERT_TRUE(compat::NameOpenFileExclusively(fileno(file), Path("out")));
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(Contents(Path("out")), "written");

    // One closed unnamed leaves only what was there.
    std::FILE* dropped{compat::CreateUnnamedFile(m_dir)};
    ASSERT_NE(dropped, nullptr);
    ASSERT_EQ(std::fputs("dropped", dropped), 1);
    EXPECT_EQ(std::fclose(dropped), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"dir", "file", "link", "out"}));
}

// A named file is moved to its final name only while its name is still its
// own, and never over anything: a user's file put under the name is
// neither moved for good nor replaced.
TEST_F(OutputFileTest, AnOpenFileIsMovedOnlyFromItsOwnNameAndOverNothing)
{
    const std::string temporary{Path("out.partial")};
    const int fd{open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)};
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "written", 7), 7);
    std::string left_at;

    Put(Path("taken"), "mine");
    EXPECT_EQ(compat::MoveOpenFileExclusively(fd, temporary, Path("taken"), left_at),
              compat::OpenFileMove::Taken);
    EXPECT_EQ(Contents(Path("taken")), "mine");
    EXPECT_EQ(Contents(temporary), "written");

    // Someone's file under the temporary name, the written one moved away.
    ASSERT_EQ(rename(temporary.c_str(), Path("moved").c_str()), 0);
    Put(temporary, "theirs");
    EXPECT_EQ(compat::MoveOpenFileExclusively(fd, temporary, Path("out"), left_at),
              compat::OpenFileMove::Replaced);
    EXPECT_EQ(Contents(temporary), "theirs");
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
    std::filesystem::remove(temporary);
    EXPECT_EQ(compat::MoveOpenFileExclusively(fd, temporary, Path("out"), left_at),
              compat::OpenFileMove::Replaced);

    ASSERT_EQ(rename(Path("moved").c_str(), temporary.c_str()), 0);
    EXPECT_EQ(compat::MoveOpenFileExclusively(fd, temporary, Path("out"), left_at),
              compat::OpenFileMove::Moved);
    EXPECT_EQ(Contents(Path("out")), "written");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_TRUE(left_at.empty());
    close(fd);
}

TEST_F(OutputFileTest, PipeOpenGivesUpWhenAskedWithoutReader)
{
    const std::string fifo{Path("fifo")};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(compat::IsNamedPipe(fifo));
    int asked{0};
    errno = 0;
    EXPECT_EQ(compat::OpenPipeForWriting(
                  fifo, [&] { return ++asked < 3; }, 1),
              nullptr);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(asked, 3);

    const std::string plain{Path("plain")};
    Put(plain, "x");
    EXPECT_FALSE(compat::IsNamedPipe(plain));
    errno = 0;
    EXPECT_EQ(compat::OpenPipeForWriting(
                  plain, [] { return true; }, 1),
              nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(OutputFileTest, PipeCarriesEverythingToItsReader)
{
    const std::string fifo{Path("fifo")};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // More than a pipe buffer holds, so the writer has to wait for room.
    const std::string data(1 << 20, 'z');
    std::string received;
    std::thread reader{[&] { received = Contents(fifo); }};
    std::FILE* file{compat::OpenPipeForWriting(
        fifo, [] { return true; }, 5)};
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    EXPECT_EQ(std::fclose(file), 0);
    reader.join();
    EXPECT_EQ(received, data);
}

TEST_F(OutputFileTest, FullPipeWriteEndsWhenAsked)
{
    const std::string fifo{Path("fifo")};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that holds the pipe open and never reads.
    const int reader{open(fifo.c_str(), O_RDONLY | O_NONBLOCK)};
    ASSERT_GE(reader, 0);
    std::atomic<int> asked{0};
    std::FILE* file{compat::OpenPipeForWriting(
        fifo, [&] { return ++asked < 4; }, 1)};
    ASSERT_NE(file, nullptr);
    const std::vector<char> data(1 << 22, 'q');
    EXPECT_LT(std::fwrite(data.data(), 1, data.size(), file), data.size());
    EXPECT_TRUE(std::ferror(file));
    EXPECT_GE(asked.load(), 4);
    std::fclose(file);
    close(reader);
}

} // namespace
