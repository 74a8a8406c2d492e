#include <wallet/sqlite/held_file.h>

#include <wallet/sqlite/creation_mark.h>

#include <compat/filelock.h>

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {
//! The journal the engine writes beside a database file.
fs::path JournalOf(const fs::path& file)
{
    fs::path journal{file};
    journal += "-journal";
    return journal;
}
} // namespace

std::optional<HeldDatabaseFile> HeldDatabaseFile::Create(const fs::path& file, int& error)
{
    const int fd{compat::CreateFileForLock(fs::PathToUtf8(file))};
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    // Between the creation and the lock another opener that found the new
    // file may have locked it: then it is that opener's and stays.
    if (!compat::TryLockFileRecords(fd)) {
        error = errno;
        compat::CloseLockFile(fd);
        return std::nullopt;
    }
    HeldDatabaseFile held{file, fd};
    // A journal already at the name beside the new file is no journal of
    // its own, whatever the engine is later let do: its removal leaves it.
    held.m_journal_before = compat::IdentityOf(fs::PathToUtf8(JournalOf(file)));
    return held;
}

std::optional<HeldDatabaseFile> HeldDatabaseFile::TakeIfSame(const fs::path& file,
                                                             const compat::FileIdentity& identity)
{
    const int fd{compat::OpenFileForLock(fs::PathToUtf8(file))};
    if (fd < 0) return std::nullopt;
    HeldDatabaseFile held{file, fd};
    if (compat::IdentityOfDescriptor(fd) != identity || !compat::TryLockFileRecords(fd)) return std::nullopt;
    return held;
}

HeldDatabaseFile::HeldDatabaseFile(HeldDatabaseFile&& other) noexcept
    : m_file{std::move(other.m_file)}, m_fd{other.m_fd}, m_journal_before{other.m_journal_before}
{
    other.m_fd = -1;
}

HeldDatabaseFile::~HeldDatabaseFile()
{
    if (m_fd >= 0) compat::CloseLockFile(m_fd);
}

bool HeldDatabaseFile::Remove()
{
    // The set-up mark of the held file goes with it; one of another file stays.
    const std::string file{fs::PathToUtf8(m_file)};
    const std::optional<CreationMark> mark{ReadCreationMark(file)};
    const bool own_mark{mark && m_fd >= 0 && BornIdentityOfDescriptor(m_fd) == mark->file};
    if (m_fd < 0 || !compat::RemoveIfOpenAs(file, m_fd)) return false;
    if (own_mark) ::unlink(CreationMarkPath(file).c_str());
    // No other holder can have written a journal for a file this one held;
    // but a name put there that is no journal of one name (a link, a pipe,
    // another file's second name) was never the engine's, and stays.
    const fs::path journal{JournalOf(m_file)};
    struct stat entry;
    if (::lstat(journal.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_nlink == 1 &&
        (!m_journal_before || compat::IdentityOf(journal.native()) != m_journal_before)) {
        std::error_code ec;
        fs::remove(journal, ec);
    }
    return true;
}

bool RemoveDatabaseFileIfSame(const fs::path& file, const compat::FileIdentity& identity)
{
    std::optional<HeldDatabaseFile> held{HeldDatabaseFile::TakeIfSame(file, identity)};
    return held && held->Remove();
}

} // namespace wallet
