// Whole-file saves put in place: what is not a regular file at the name is
// never replaced, also when it was put there during the save, and a save
// killed before its file is complete leaves nothing beside the name.
#include <compat/files.h>
#include <test/fixtures/entry_kinds.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

class InstallFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[]{"/tmp/install_file_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        compat::SetInstallFileHook({});
        stdfs::remove_all(m_dir);
    }

    std::string Path(const char* name) const { return m_dir + "/" + name; }
    static std::string Contents(const std::string& path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    static void Put(const std::string& path, const std::string& text) { std::ofstream{path} << text; }

    //! The names in the test's folder.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator{m_dir})
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_dir;
};

//! Puts a thing of the kind `kind` at `path`; false when this process may
//! not make one (a device without root).
bool MakeEntry(const std::string& kind, const std::string& path, const std::string& other)
{
    if (kind == "a pipe") return mkfifo(path.c_str(), 0600) == 0;
    // A device of the test's own (the null device's numbers), made in the
    // test's folder: never one of the system's.
    if (kind == "a device") return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (kind == "a socket") return MakeSocketAt(path) == 0;
    if (kind == "a folder") return stdfs::create_directory(path);
    if (kind == "a link") {
        stdfs::create_symlink(other, path);
        return true;
    }
    return false;
}

bool IsKind(const std::string& kind, const std::string& path)
{
    const stdfs::file_status status{stdfs::symlink_status(path)};
    if (kind == "a pipe") return stdfs::is_fifo(status);
    if (kind == "a device") return stdfs::is_character_file(status);
    if (kind == "a socket") return stdfs::is_socket(status);
    if (kind == "a folder") return stdfs::is_directory(status);
    if (kind == "a link") return stdfs::is_symlink(status);
    return false;
}

// Something that is not a regular file, put at the name after the save
// looked and before its file goes in, is left there as it is: the save
// reports it (a folder as EISDIR, as a rename onto it would), drops its own
// file and leaves no temporary name. A regular file put there instead is
// replaced as the earlier content would be.
TEST_F(InstallFileTest, ThingPutAtTheNameDuringTheSaveIsLeft)
{
    const std::string path{Path("peers.dat")};
    const std::string other{Path("other")};
    Put(other, "someone's file");
    struct Case
    {
        std::string kind;
        compat::LinkAtName link;
        compat::FileInstall expected;
    };
    const std::vector<Case> cases{
        {"a pipe", compat::LinkAtName::Replace, compat::FileInstall::NotRegular},
        {"a device", compat::LinkAtName::Replace, compat::FileInstall::NotRegular},
        {"a socket", compat::LinkAtName::Replace, compat::FileInstall::NotRegular},
        {"a folder", compat::LinkAtName::Replace, compat::FileInstall::Failed},
        {"a link", compat::LinkAtName::Refuse, compat::FileInstall::NotRegular},
    };
    for (const Case& c : cases) {
        Put(path, "old");
        bool made{false};
        int steps{0};
        compat::SetInstallFileHook([&](const std::string& name) {
            if (steps++ > 0 || name != path) return;
            stdfs::remove(path);
            made = MakeEntry(c.kind, path, other);
        });
        errno = 0;
        const compat::FileInstall result{compat::ReplaceRegularFile(path, "new", 0600, c.link)};
        compat::SetInstallFileHook({});
        if (!made) {
            // Only a device needs root; without it the case is not possible.
            ASSERT_EQ(c.kind, "a device");
            stdfs::remove(path);
            continue;
        }
        EXPECT_EQ(result, c.expected) << c.kind;
        if (c.kind == "a folder") {
            EXPECT_EQ(errno, EISDIR);
        }
        EXPECT_TRUE(IsKind(c.kind, path)) << c.kind;
        EXPECT_EQ(Contents(other), "someone's file") << c.kind;
        EXPECT_EQ(Names(), (std::vector<std::string>{"other", "peers.dat"})) << c.kind;
        stdfs::remove(path);
    }

    // A regular file put there is the file's earlier content to the save.
    Put(path, "old");
    compat::SetInstallFileHook([&](const std::string&) { Put(path, "meanwhile"); });
    EXPECT_EQ(compat::ReplaceRegularFile(path, "new", 0640), compat::FileInstall::Installed);
    EXPECT_EQ(Contents(path), "new");
    EXPECT_EQ(stdfs::status(path).permissions(), stdfs::perms{0640});
    EXPECT_EQ(Names(), (std::vector<std::string>{"other", "peers.dat"}));
}

// A save killed after its temporary file was made, while it is written, or
// once it is written and synced but before it is named, leaves nothing
// beside the name: the file has no name until the end.
TEST_F(InstallFileTest, KilledStreamedSaveLeavesNoTemporary)
{
    const std::string path{Path("mempool.dat")};
    Put(path, "old");
    for (const int step : {0, 1, 2}) {
        const pid_t child{fork()};
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string temp;
            std::FILE* file{compat::CreateUnnamedTemporaryBeside(path, temp)};
            if (file == nullptr) _exit(2);
            if (step >= 1) {
                const std::string data(1 << 20, 'x');
                (void)std::fwrite(data.data(), 1, data.size(), file);
            }
            if (step >= 2 && (std::fflush(file) != 0 || !compat::SyncFileData(file))) _exit(3);
            raise(SIGKILL);
            _exit(4);
        }
        int status{0};
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "step " << step << " exit " << WEXITSTATUS(status);
        EXPECT_EQ(Names(), (std::vector<std::string>{"mempool.dat"})) << "step " << step;
        EXPECT_EQ(Contents(path), "old");
    }
}

// The whole streamed save: named only once complete, then put in place.
TEST_F(InstallFileTest, StreamedSaveIsNamedAndInstalled)
{
    const std::string path{Path("fee.dat")};
    Put(path, "old");
    std::string temp;
    std::FILE* file{compat::CreateUnnamedTemporaryBeside(path, temp)};
    ASSERT_NE(file, nullptr);
    ASSERT_GE(std::fputs("new", file), 0);
    ASSERT_EQ(std::fflush(file), 0);
    // Written, and still under no name.
    EXPECT_EQ(Names(), (std::vector<std::string>{"fee.dat"}));
    ASSERT_TRUE(compat::NameTemporary(file, path, temp));
    ASSERT_TRUE(temp.starts_with(path + ".tmp"));
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(stdfs::status(temp).permissions(), stdfs::perms{0600});
    EXPECT_EQ(compat::InstallFile(temp, path, compat::LinkAtName::Replace), compat::FileInstall::Installed);
    EXPECT_EQ(Contents(path), "new");
    EXPECT_EQ(Names(), (std::vector<std::string>{"fee.dat"}));
}

} // namespace
