/*
 * Writes small files with an exact mode, both over an existing file and only where nothing is, and
 * looks at directory entries without following links. Each test works in a temporary folder of its
 * own and checks the result through plain system calls, apart from the identities, which are
 * compared with what the library reports for the entry. Several tests change state of the whole
 * process, such as the file mode mask, and put it back before they go on to their checks.
 */
#include <compat/files.h>

#include <test/fixtures/file_size_limit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class PrivateFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[]{"/tmp/private_file_XXXXXX"};
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        // The folder can be removed only when empty, so whatever a test leaves behind must have
        // one of these names. Unlinking a name that is not there fails without harm.
        for (const char* name : {"/f", "/link", "/target"})
            unlink((m_dir + name).c_str());
        rmdir(m_dir.c_str());
    }
    static mode_t Mode(const std::string& path)
    {
        struct stat st
        {
        };
        // Looks at the entry itself, so a link would report its own mode and not its target's.
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        // Drops the file type and keeps the permission, set-id and sticky bits.
        return st.st_mode & 07777;
    }
    static std::string Contents(const std::string& path)
    {
        // One read of at most 256 bytes, enough for the short texts used here; a longer file would
        // come back cut. A file that cannot be opened gives an empty string, since the read then
        // returns -1.
        std::string out(256, '\0');
        const int fd{open(path.c_str(), O_RDONLY)};
        const ssize_t got{read(fd, out.data(), out.size())};
        close(fd);
        out.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return out;
    }
    std::string m_dir;
};

TEST_F(PrivateFileTest, ExactModeWhateverTheMaskOrTheOldFile)
{
    const std::string path{m_dir + "/f"};
    // With an empty mask nothing trims the requested bits, so the 0600 seen below has to come from
    // the call itself.
    const mode_t old_mask{umask(0)};
    EXPECT_EQ(compat::WritePrivateFile(path, "first", 0600), compat::PrivateWriteResult::Ok);
    EXPECT_EQ(Mode(path), 0600u);
    // An existing file readable by everyone is narrowed and truncated.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(compat::WritePrivateFile(path, "2nd", 0600), compat::PrivateWriteResult::Ok);
    umask(old_mask);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Contents(path), "2nd");
}

TEST_F(PrivateFileTest, LinksAndMissingDirectoriesAreRefused)
{
    const std::string target{m_dir + "/target"};
    const std::string link{m_dir + "/link"};
    // The target's mode differs from the one used through the link, so a write that followed the
    // link would show in the mode as well as in the bytes.
    ASSERT_EQ(compat::WritePrivateFile(target, "keep", 0644), compat::PrivateWriteResult::Ok);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(compat::WritePrivateFile(link, "secret", 0600), compat::PrivateWriteResult::OpenFailed);
    EXPECT_EQ(Contents(target), "keep");
    EXPECT_EQ(Mode(target), 0644u);
    EXPECT_EQ(compat::WritePrivateFile(m_dir + "/no/such/f", "x", 0600),
              compat::PrivateWriteResult::OpenFailed);
}

TEST_F(PrivateFileTest, ShortWriteIsAFailure)
{
    // A file-size limit below the data cuts the write short.
    const std::string path{m_dir + "/f"};
    const compat::PrivateWriteResult result{[&] {
        // Lives only inside the lambda, so the limit object is gone before the expectation below
        // can write any output. The text is 20 bytes long.
        const FileSizeLimit limit{4};
        return compat::WritePrivateFile(path, "more than four bytes", 0600);
    }()};
    EXPECT_EQ(result, compat::PrivateWriteResult::WriteFailed);
}

TEST_F(PrivateFileTest, ANewFileIsMadeOnlyWhereNothingIs)
{
    const std::string path{m_dir + "/f"};
    const mode_t old_mask{umask(0)};
    compat::FileIdentity identity;
    EXPECT_EQ(compat::WriteNewPrivateFile(path, "new", 0600, identity), compat::PrivateWriteResult::Ok);
    umask(old_mask);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Contents(path), "new");
    // The identity handed back must be that of the entry now under the path.
    EXPECT_EQ(compat::IdentityOfEntry(path), identity);

    // A file there, a link to one, or a link to nothing: left as they are.
    compat::FileIdentity unchanged{identity};
    errno = 0;
    EXPECT_EQ(compat::WriteNewPrivateFile(path, "over", 0600, unchanged),
              compat::PrivateWriteResult::OpenFailed);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Contents(path), "new");
    const std::string link{m_dir + "/link"};
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(compat::WriteNewPrivateFile(link, "over", 0600, unchanged),
              compat::PrivateWriteResult::OpenFailed);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Contents(path), "new");
    // Leaves the link pointing at nothing. The name is still taken, and the access check at the
    // end shows that no file was made through the link.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(compat::WriteNewPrivateFile(link, "over", 0600, unchanged),
              compat::PrivateWriteResult::OpenFailed);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST_F(PrivateFileTest, ANewFileCutShortIsRemoved)
{
    const std::string path{m_dir + "/f"};
    compat::FileIdentity identity;
    const compat::PrivateWriteResult result{[&] {
        const FileSizeLimit limit{4};
        return compat::WriteNewPrivateFile(path, "more than four bytes", 0600, identity);
    }()};
    EXPECT_EQ(result, compat::PrivateWriteResult::WriteFailed);
    // EFBIG is the error of a write past the size limit, so it has to outlast the removal of the
    // cut file.
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST_F(PrivateFileTest, AnEntryIsSeenAsItselfAndASmallFileRead)
{
    const std::string path{m_dir + "/f"};
    const std::string link{m_dir + "/link"};
    const std::string target{m_dir + "/target"};
    EXPECT_EQ(compat::LookAtEntry(path, 8)->kind, compat::EntryKind::Absent);
    ASSERT_EQ(compat::WritePrivateFile(path, "12345678", 0600), compat::PrivateWriteResult::Ok);
    // The size bound is inclusive: eight bytes are read with a bound of 8, but not with 7.
    const std::optional<compat::EntryView> small{compat::LookAtEntry(path, 8)};
    ASSERT_TRUE(small);
    EXPECT_EQ(small->kind, compat::EntryKind::Regular);
    EXPECT_EQ(small->identity, compat::IdentityOfEntry(path));
    EXPECT_EQ(small->content, "12345678");
    // Longer than asked: seen, not read.
    const std::optional<compat::EntryView> longer{compat::LookAtEntry(path, 7)};
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->kind, compat::EntryKind::Regular);
    EXPECT_FALSE(longer->content);
    // A link is not followed.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const std::optional<compat::EntryView> linked{compat::LookAtEntry(link, 8)};
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->kind, compat::EntryKind::Link);
    EXPECT_FALSE(linked->content);
    EXPECT_EQ(compat::LookAtEntry(m_dir, 8)->kind, compat::EntryKind::Directory);
    // Uses the name "target" so that TearDown removes it. The pipe has no writer, so a plain
    // blocking open for reading would hang here.
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    EXPECT_EQ(compat::LookAtEntry(target, 8)->kind, compat::EntryKind::Other);
    // A file where a folder is looked for holds no entry.
    EXPECT_EQ(compat::LookAtEntry(path + "/x", 8)->kind, compat::EntryKind::Absent);
}

} // namespace
