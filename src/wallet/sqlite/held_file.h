// A wallet database file held by this process through a descriptor of its
// own, with the whole-file record lock that an SQLite wallet database takes
// on its file. A file made here is held from the moment it exists, so no
// other opener, under any spelling of its path, can write in it first; and
// a file is removed only while it is held and its path still names it, so
// that a failed creation or restore never removes a file that another
// process or another call has taken over meanwhile.
#ifndef ZARNOCK_WALLET_SQLITE_HELD_FILE_H
#define ZARNOCK_WALLET_SQLITE_HELD_FILE_H

#include <compat/files.h>
#include <util/files/fs.h>

#include <optional>

namespace wallet {

class HeldDatabaseFile
{
public:
    /** Creates the file exclusively (nothing may be under the name, under
     *  whatever spelling) and takes its lock at once. None with `error` set
     *  to the error number otherwise: EEXIST when the name is taken, a lock
     *  conflict (compat::IsLockConflict) when another opener took the new
     *  file's lock first, which leaves the file to that opener. */
    static std::optional<HeldDatabaseFile> Create(const fs::path& file, int& error);

    /** Takes the lock of the existing file `file` again, when the entry is
     *  still the file of `identity` and nobody else holds it. */
    static std::optional<HeldDatabaseFile> TakeIfSame(const fs::path& file,
                                                      const compat::FileIdentity& identity);

    HeldDatabaseFile(HeldDatabaseFile&& other) noexcept;
    HeldDatabaseFile& operator=(HeldDatabaseFile&&) = delete;
    HeldDatabaseFile(const HeldDatabaseFile&) = delete;
    HeldDatabaseFile& operator=(const HeldDatabaseFile&) = delete;
    //! Releases the file (its lock ends with the last descriptor of the
    //! description: a database that took this hold over keeps it).
    ~HeldDatabaseFile();

    /** The descriptor whose open file description carries the lock; a
     *  database object opened over it shares that description. */
    int Descriptor() const { return m_fd; }
    const fs::path& Path() const { return m_file; }

    /** Removes the file while still holding it, when its path still names
     *  the held file, and then the engine's journal beside it, which
     *  belongs to the held file alone (a regular file of one name: any
     *  other entry at the journal's name was put there by someone else and
     *  is left); whether the file went. Anything else under the name is
     *  left. */
    bool Remove();

private:
    HeldDatabaseFile(fs::path file, int fd) : m_file{std::move(file)}, m_fd{fd} {}

    fs::path m_file;
    int m_fd{-1};
    //! The file at the journal's name when this one was made, if any: not its journal.
    std::optional<compat::FileIdentity> m_journal_before;
};

/** Removes the database file `file` and its journal when the entry is
 *  still the file of `identity` and nobody holds it (HeldDatabaseFile's
 *  TakeIfSame and Remove); whether it went. */
bool RemoveDatabaseFileIfSame(const fs::path& file, const compat::FileIdentity& identity);

} // namespace wallet

#endif // ZARNOCK_WALLET_SQLITE_HELD_FILE_H
