// A migration killed part way (a crash, a SIGKILL) leaves the legacy file
// set aside and perhaps a half-made SQLite database in its place. The
// migration marks what it makes until its conversion commits, so that the
// next look at the wallet's name can take its own incomplete products away
// and give the legacy file back, as if no migration had started.
#ifndef ZARNOCK_WALLET_WALLET_INTERRUPTED_MIGRATION_H
#define ZARNOCK_WALLET_WALLET_INTERRUPTED_MIGRATION_H

#include <util/files/fs.h>
#include <wallet/db/db.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wallet {

/** An extra wallet (watch-only or solvables) a migration began to make: its
 *  name, recorded before its file exists, and that file's identity once it
 *  does (zero until then). */
struct MigrationExtra
{
    std::string name;
    uint64_t device{0};
    uint64_t inode{0};
};

/** An exclusive lock on a legacy wallet file, taken before a migration
 *  sets it aside and held until the migration ends, a rollback included.
 *  It follows the file through its moves and ends with the process, so
 *  that a migration still running, in this node or in another sharing the
 *  directory, is told from one that was killed. */
class MigrationLock
{
public:
    explicit MigrationLock(const fs::path& file);
    ~MigrationLock();
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;
    bool Held() const { return m_fd >= 0; }
    //! Whether another holder has the lock (as opposed to a file this
    //! process cannot open for it).
    bool Busy() const { return m_busy; }

private:
    int m_fd{-1};
    bool m_busy{false};
};

/** Where a migration sets the legacy file `legacy_file` aside. */
fs::path AsideFileOf(const fs::path& legacy_file);

/** Writes the mark of an unfinished migration, listing the extra wallets it
 *  has begun; the first one goes in the new database's first transaction. */
bool WriteMigrationMark(DatabaseBatch& batch, const std::vector<MigrationExtra>& extras);

/** Erases the mark, in the transaction that completes the conversion. */
bool EraseMigrationMark(DatabaseBatch& batch);

/** Removes the legacy file set aside once the migration as a whole has
 *  committed. */
void RemoveAsideFile(const fs::path& aside);

/** When the wallet path of `name` shows a migration that was killed before
 *  it finished (the legacy file still aside, the new database absent,
 *  empty or marked), removes what that migration made (the new database
 *  and the extra wallets it lists) and moves the legacy file back. A
 *  complete wallet, or a file another caller made, is never removed. The
 *  caller holds the name's claim, or is the start-up before any call. */
void UndoInterruptedMigration(const std::string& name);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_INTERRUPTED_MIGRATION_H
