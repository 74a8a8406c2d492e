#include <util/files/own_file.h>

#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

//! The form of these tests: "own:" and anything.
bool IsOwn(std::string_view text) { return text.starts_with("own:"); }

void Write(const stdfs::path& path, const std::string& bytes)
{
    std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

compat::FileIdentity IdentityOf(const stdfs::path& path) { return *compat::IdentityOfEntry(path.string()); }

class OwnFileTest : public ::testing::Test
{
protected:
    OwnFilePlace PlaceOf(const stdfs::path& path) { return CheckOwnFilePlace(path, 16, IsOwn).place; }
    stdfs::path File(const std::string& name) const { return m_dir.Path() / name; }
    TempLogDir m_dir;
};

TEST_F(OwnFileTest, EachPlaceIsToldApart)
{
    EXPECT_EQ(PlaceOf(File("free")), OwnFilePlace::Free);
    // No entry under the name either: a missing folder, or a file where a
    // folder would be.
    EXPECT_EQ(PlaceOf(File("missing") / "f"), OwnFilePlace::Free);
    Write(File("plain"), "own:abc");
    EXPECT_EQ(PlaceOf(File("plain") / "f"), OwnFilePlace::Free);

    EXPECT_EQ(PlaceOf(File("plain")), OwnFilePlace::OwnForm);
    Write(File("notes"), "my notes");
    EXPECT_EQ(PlaceOf(File("notes")), OwnFilePlace::OtherFile);
    // Longer than the form can be: another file, whatever it begins with.
    Write(File("long"), "own:" + std::string(13, 'x'));
    EXPECT_EQ(PlaceOf(File("long")), OwnFilePlace::OtherFile);
    Write(File("fits"), "own:" + std::string(12, 'x'));
    EXPECT_EQ(PlaceOf(File("fits")), OwnFilePlace::OwnForm);

    stdfs::create_directory(File("dir"));
    EXPECT_EQ(PlaceOf(File("dir")), OwnFilePlace::Directory);
    // A link is a link, even to a file of the form, or to nothing.
    stdfs::create_symlink(File("plain"), File("link"));
    EXPECT_EQ(PlaceOf(File("link")), OwnFilePlace::Link);
    stdfs::create_symlink(File("nowhere"), File("dangling"));
    EXPECT_EQ(PlaceOf(File("dangling")), OwnFilePlace::Link);
    // A pipe is not opened, so nothing waits for a writer.
    ASSERT_EQ(mkfifo(File("pipe").c_str(), 0600), 0);
    EXPECT_EQ(PlaceOf(File("pipe")), OwnFilePlace::OtherKind);
}

TEST_F(OwnFileTest, WordsForWhatIsThere)
{
    EXPECT_EQ(DescribeOwnFilePlace({OwnFilePlace::Free}), "");
    EXPECT_EQ(DescribeOwnFilePlace({OwnFilePlace::OwnForm}), "");
    EXPECT_EQ(DescribeOwnFilePlace({OwnFilePlace::OtherFile}), "a file of other content");
    EXPECT_EQ(DescribeOwnFilePlace({OwnFilePlace::Directory}), "a directory");
    EXPECT_EQ(DescribeOwnFilePlace({OwnFilePlace::Link}), "a symbolic link");
    EXPECT_EQ(DescribeOwnFilePlace({OwnFilePlace::OtherKind}), "a pipe, a socket or a device");
    EXPECT_EQ(DescribeOwnFilePlace({OwnFilePlace::Unreadable, EACCES}),
              "it cannot be read: Permission denied (13)");
    EXPECT_EQ(
        DescribeOwnFilePlace({OwnFilePlace::Unreadable, EAGAIN}),
        "it was replaced by another file each time it was read: another program keeps exchanging what is "
        "there");
    EXPECT_TRUE(MayReplace({OwnFilePlace::Free}));
    EXPECT_TRUE(MayReplace({OwnFilePlace::OwnForm}));
    EXPECT_FALSE(MayReplace({OwnFilePlace::OtherFile}));
    EXPECT_FALSE(MayReplace({OwnFilePlace::Unreadable, EACCES}));
}

TEST_F(OwnFileTest, AFileThatCannotBeReadIsNotTakenForOurs)
{
    // A file of the form whose mode lets nobody read it, looked at by a
    // child that is not the superuser (whom modes do not bind).
    stdfs::permissions(m_dir.Path(), stdfs::perms::owner_all | stdfs::perms::group_read |
                                         stdfs::perms::group_exec | stdfs::perms::others_read |
                                         stdfs::perms::others_exec);
    Write(File("locked"), "own:abc");
    stdfs::permissions(File("locked"), stdfs::perms::none);
    const pid_t child{fork()};
    if (child == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        const OwnFileCheck check{CheckOwnFilePlace(File("locked"), 16, IsOwn)};
        _exit(check.place == OwnFilePlace::Unreadable && check.error == EACCES ? 0 : 1);
    }
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(OwnFileTest, OnlyTheFileWrittenIsRemoved)
{
    int error{0};
    const auto holds = [](const std::string& bytes) {
        return [bytes](std::string_view text) { return text == bytes; };
    };

    // Still the file, with its bytes: removed; then gone.
    Write(File("own"), "own:1");
    const compat::FileIdentity first{IdentityOf(File("own"))};
    EXPECT_EQ(RemoveOwnFile(File("own"), first, 16, holds("own:1"), error), OwnFileRemoval::Removed);
    EXPECT_FALSE(stdfs::exists(File("own")));
    EXPECT_EQ(RemoveOwnFile(File("own"), first, 16, holds("own:1"), error), OwnFileRemoval::Gone);

    // Another file under the name, with the same bytes.
    Write(File("own"), "own:2");
    const compat::FileIdentity second{IdentityOf(File("own"))};
    Write(File("other"), "own:2");
    stdfs::rename(File("other"), File("own"));
    EXPECT_EQ(RemoveOwnFile(File("own"), second, 16, holds("own:2"), error), OwnFileRemoval::NotOurs);
    EXPECT_TRUE(stdfs::exists(File("own")));

    // The same file with other bytes.
    const compat::FileIdentity third{IdentityOf(File("own"))};
    Write(File("own"), "user's");
    EXPECT_EQ(IdentityOf(File("own")), third);
    EXPECT_EQ(RemoveOwnFile(File("own"), third, 16, holds("own:2"), error), OwnFileRemoval::NotOurs);
    EXPECT_TRUE(stdfs::exists(File("own")));

    // A link in its place, even to the very file.
    stdfs::rename(File("own"), File("moved"));
    stdfs::create_symlink(File("moved"), File("own"));
    EXPECT_EQ(RemoveOwnFile(File("own"), third, 16, holds("user's"), error), OwnFileRemoval::NotOurs);
    EXPECT_TRUE(stdfs::is_symlink(File("own")));
    EXPECT_TRUE(stdfs::exists(File("moved")));
}

TEST_F(OwnFileTest, SavesTemporariesGoPastANameThatIsNotText)
{
    // A Latin-1 name, as an archive copied in leaves: no name the node
    // gives, and none that stops the walk over the folder.
    const stdfs::path latin1{m_dir.Path() / stdfs::path{std::string{"caf\xe9.txt"}}};
    Write(latin1, "own:x");
    Write(File("settings.json.tmpAb12Cd"), "own:x");
    RemoveTemporariesOfSaves(File("settings.json"), 16, IsOwn);
    EXPECT_FALSE(stdfs::exists(File("settings.json.tmpAb12Cd")));
    EXPECT_TRUE(stdfs::exists(latin1));
}

} // namespace
