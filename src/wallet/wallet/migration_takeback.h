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

#include <mutex>
#include <optional>

namespace wallet {

/** Held while a take-back of the migration whose legacy file is `legacy`
 *  (set aside, or back at its name) runs. It lists the file for this node
 *  first, then takes the file's record lock; both end with it. */
class TakeBackHold
{
public:
    explicit TakeBackHold(const fs::path& legacy);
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

/** Keeps every take-back of this node from beginning or ending while it
 *  lives: what its holder looks at (TakeBackRunsHere, then another
 *  process's lock on the file) is one step against them. */
std::unique_lock<std::mutex> HoldTakeBacksStill();

/** Whether a take-back of this node runs on the legacy file at `legacy`
 *  (set aside or back), under the lock of HoldTakeBacksStill. */
bool TakeBackRunsHere(const std::unique_lock<std::mutex>& still, const fs::path& legacy);

/** Whether another process holds the record lock of a take-back on the
 *  legacy file at `legacy`; tested without taking it. */
bool TakeBackRunsElsewhere(const fs::path& legacy);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_MIGRATION_TAKEBACK_H
