#include <compat/files.h>

#include <gtest/gtest.h>

#include <cerrno>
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
        char dir[]{"/tmp/exclusive_name_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        for (const std::string& name : m_made) {
            unlink((m_dir + "/" + name).c_str());
            rmdir((m_dir + "/" + name).c_str());
        }
        rmdir(m_dir.c_str());
    }
    std::string Write(const std::string& name, const std::string& text)
    {
        m_made.push_back(name);
        std::ofstream{m_dir + "/" + name} << text;
        return m_dir + "/" + name;
    }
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

TEST_F(ExclusiveNameTest, AFreeNameBecomesASecondNameOfTheSameFile)
{
    const std::string source{Write("source", "abc")};
    const std::string target{Made("target")};
    ASSERT_TRUE(compat::AddNameExclusively(source, target));
    struct stat a{}, b{};
    ASSERT_EQ(stat(source.c_str(), &a), 0);
    ASSERT_EQ(stat(target.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(Read(target), "abc");
    // Dropping the first name keeps the file under the second.
    ASSERT_EQ(unlink(source.c_str()), 0);
    EXPECT_EQ(Read(target), "abc");
}

TEST_F(ExclusiveNameTest, AnythingUnderTheNameIsLeftAlone)
{
    const std::string source{Write("source", "new")};
    const std::string file{Write("file", "old")};
    const std::string dir{Made("dir")};
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string dangling{Made("dangling")};
    ASSERT_EQ(symlink((m_dir + "/nowhere").c_str(), dangling.c_str()), 0);
    for (const std::string& target : {file, dir, dangling}) {
        errno = 0;
        EXPECT_FALSE(compat::AddNameExclusively(source, target)) << target;
        EXPECT_EQ(errno, EEXIST) << target;
    }
    EXPECT_EQ(Read(file), "old");
    struct stat st{};
    EXPECT_NE(lstat((m_dir + "/nowhere").c_str(), &st), 0);
    // A missing source is refused as well, and creates nothing.
    const std::string free_name{Made("free")};
    EXPECT_FALSE(compat::AddNameExclusively(m_dir + "/missing", free_name));
    EXPECT_NE(lstat(free_name.c_str(), &st), 0);
}

TEST_F(ExclusiveNameTest, OfCallersRacingForOneNameExactlyOneWins)
{
    constexpr int racers{3};
    std::vector<std::string> sources;
    for (int i = 0; i < racers; ++i) sources.push_back(Write("source" + std::to_string(i), std::to_string(i)));
    const std::string target{Made("target")};
    for (int round = 0; round < 300; ++round) {
        std::vector<char> won(racers, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < racers; ++i) {
            threads.emplace_back([&, i] { won[i] = compat::AddNameExclusively(sources[i], target); });
        }
        for (std::thread& thread : threads) thread.join();
        int winners{0};
        for (int i = 0; i < racers; ++i) {
            if (!won[i]) continue;
            ++winners;
            EXPECT_EQ(Read(target), std::to_string(i)) << "round " << round;
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
}

} // namespace
