/*
 * Exercises moving and copying a file to a name that must still be free, on real files in a
 * temporary directory. The fixture records each name a test uses and removes them all afterwards.
 * The tests cover success, names already taken, failed copies, and threads competing for one
 * target.
 */
#include <compat/files.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class ExclusiveNameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array.
        char dir[]{"/tmp/exclusive_name_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        // A recorded name may be a file, a link, a directory or nothing, so both removals are
        // tried and their failures ignored. The directory itself goes last because rmdir needs it
        // empty.
        for (const std::string& name : m_made) {
            unlink((m_dir + "/" + name).c_str());
            rmdir((m_dir + "/" + name).c_str());
        }
        rmdir(m_dir.c_str());
    }
    std::string Write(const std::string& name, const std::string& text)
    {
        m_made.push_back(name);
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream{m_dir + "/" + name} << text;
        return m_dir + "/" + name;
    }
    // Only registers the name for cleanup and returns its path; nothing is created.
    std::string Made(const std::string& name)
    {
        m_made.push_back(name);
        return m_dir + "/" + name;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in{path};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    std::string m_dir;
    std::vector<std::string> m_made;
};

TEST_F(ExclusiveNameTest, AFileMovesToAFreeName)
{
    const std::string source{Write("source", "abc")};
    struct stat before{};
    ASSERT_EQ(stat(source.c_str(), &before), 0);
    const std::string target{Made("target")};
    ASSERT_TRUE(compat::MoveFileExclusively(source, target));
    struct stat after{};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    // The same inode shows that the file itself moved rather than its contents, and a link count
    // of 1 that no second name for it remains.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(Read(target), "abc");
    EXPECT_NE(lstat(source.c_str(), &after), 0);
}

TEST_F(ExclusiveNameTest, AnythingUnderTheNameIsLeftAlone)
{
    const std::string source{Write("source", "new")};
    const std::string file{Write("file", "old")};
    const std::string dir{Made("dir")};
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A link to a missing file still occupies its name, although stat would report nothing there.
    const std::string dangling{Made("dangling")};
    ASSERT_EQ(symlink((m_dir + "/nowhere").c_str(), dangling.c_str()), 0);
    for (const std::string& target : {file, dir, dangling}) {
        for (const bool copy : {false, true}) {
            errno = 0;
            EXPECT_FALSE(copy ? compat::CopyFileExclusively(source, target)
                              : compat::MoveFileExclusively(source, target))
                << target << " copy " << copy;
            EXPECT_EQ(errno, EEXIST) << target << " copy " << copy;
        }
    }
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Read(source), "new");
    struct stat st{};
    // Neither call may have created a file through the dangling link.
    EXPECT_NE(lstat((m_dir + "/nowhere").c_str(), &st), 0);
    // A missing source is refused as well, and creates nothing.
    const std::string free_name{Made("free")};
    EXPECT_FALSE(compat::MoveFileExclusively(m_dir + "/missing", free_name));
    EXPECT_FALSE(compat::CopyFileExclusively(m_dir + "/missing", free_name));
    EXPECT_NE(lstat(free_name.c_str(), &st), 0);
}

TEST_F(ExclusiveNameTest, ACopyKeepsTheSourceAndItsModeLessTheMask)
{
    std::string data(300000, '\0');
    // The pattern repeats every 251 bytes, a length that divides no power of two, so a lost or
    // repeated block of a usual buffer size would show up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    const std::string source{Write("source", data)};
    ASSERT_EQ(chmod(source.c_str(), 0664), 0);
    const std::string target{Made("target")};
    // The mask applies to the whole process, so it is restored before any assertion can leave the
    // test. The expected mode is 0664 without the bits of 022, which is 0644.
    const mode_t old_mask{umask(022)};
    const bool copied{compat::CopyFileExclusively(source, target)};
    umask(old_mask);
    ASSERT_TRUE(copied);
    EXPECT_EQ(Read(target), data);
    EXPECT_EQ(Read(source), data);
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ExclusiveNameTest, AFailedCopyLeavesNothingUnderTheName)
{
    struct stat st{};
    // A FIFO is refused before anything is made, without waiting for a writer.
    const std::string fifo{Made("fifo")};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string target{Made("target")};
    errno = 0;
    EXPECT_FALSE(compat::CopyFileExclusively(fifo, target));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(lstat(target.c_str(), &st), 0);
    // The process's own memory file opens as a regular file whose first
    // read fails (nothing is mapped at address zero): the copy fails after
    // its target was made, and the target is removed again.
    errno = 0;
    EXPECT_FALSE(compat::CopyFileExclusively("/proc/self/mem", target));
    // The read error must still be in errno after the target has been removed.
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(lstat(target.c_str(), &st), 0);
}

TEST_F(ExclusiveNameTest, OfCallersRacingForOneNameExactlyOneWins)
{
    constexpr int racers{3};
    std::vector<std::string> sources;
    for (int i = 0; i < racers; ++i) sources.push_back(Write("source" + std::to_string(i), std::to_string(i)));
    const std::string target{Made("target")};
    for (int round = 0; round < 400; ++round) {
        // Even rounds move and odd rounds copy, so both calls race 200 times.
        const bool copy{round % 2 == 1};
        // Each thread writes its own element. A vector of bool would pack these flags into shared
        // bytes, and the writes would then be a data race.
        std::vector<char> won(racers, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < racers; ++i) {
            // The index is captured by value because the loop changes it while threads run;
            // everything else outlives the joins below.
            threads.emplace_back([&, i] {
                won[i] = copy ? compat::CopyFileExclusively(sources[i], target)
                              : compat::MoveFileExclusively(sources[i], target);
            });
        }
        for (std::thread& thread : threads) thread.join();
        int winner{-1};
        for (int i = 0; i < racers; ++i) {
            if (!won[i]) {
                // A loser's file is where it was.
                EXPECT_EQ(Read(sources[i]), std::to_string(i)) << "round " << round;
                continue;
            }
            // A second success in the same round stops the test here.
            ASSERT_EQ(winner, -1) << "round " << round;
            winner = i;
            // The target must hold the winner's text, untouched by the losing calls.
            EXPECT_EQ(Read(target), std::to_string(i)) << "round " << round;
        }
        // After a copying round the winner's source still exists, and the rename below replaces
        // it; in both cases the target name is free again.
        ASSERT_NE(winner, -1) << "round " << round;
        // The winner's file goes back for the next round.
        ASSERT_EQ(rename(target.c_str(), sources[winner].c_str()), 0);
    }
}

} // namespace
