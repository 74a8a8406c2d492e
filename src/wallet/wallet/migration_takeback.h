// A take-back of an interrupted migration as other callers see it while it
// runs. In this node, the legacy files whose take-back runs are listed (by
// identity), so that the load of an extra wallet that migration began is
// refused while it is taken back, never loaded to be removed a moment
// later. Across processes sharing a wallets directory, the take-back holds
// a record lock on the legacy file (a running migration holds only its
// whole-file lock, and no database engine locks a legacy file), so that a
// load elsewhere tells a migration being taken back from a corrupted
// wallet.
#ifndef ZARNOCK_WALLET_WALLET_MIGRATION_TAKEBACK_H
#define ZARNOCK_WALLET_WALLET_MIGRATION_TAKEBACK_H

#include <compat/files.h>
#include <util/files/fs.h>

#include <optional>

namespace wallet {

/** Held while a take-back of the migration whose legacy file is set aside
 *  at `aside` runs, taken before the migration's own lock on that file
 *  (MigrationLock) and given back after it. It lists the file for this
 *  node first, then takes the file's record lock; both end with it. */
class TakeBackHold
{
public:
    explicit TakeBackHold(const fs::path& aside);
    ~TakeBackHold();
    TakeBackHold(const TakeBackHold&) = delete;
    TakeBackHold& operator=(const TakeBackHold&) = delete;
    //! Whether the take-back may go on: the record lock is this one's.
    bool Held() const { return m_fd >= 0; }
    //! Whether another process holds the record lock: its take-back runs.
    bool Busy() const { return m_busy; }

private:
    std::optional<compat::FileIdentity> m_listed;
    int m_fd{-1};
    bool m_busy{false};
};

//! Who holds the migration's lock on a legacy file set aside.
enum class SetAsideFileHolder {
    Nobody,
    TakeBack,  //!< a take-back, in this node or in another process
    Migration, //!< a migration still running, in another process or in this node
};

/** Who holds the legacy file set aside at `aside`, looked at in one step
 *  against this node's take-backs beginning or ending: a take-back of this
 *  node is never taken for a running migration. */
SetAsideFileHolder HolderOfSetAsideFile(const fs::path& aside);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_MIGRATION_TAKEBACK_H
