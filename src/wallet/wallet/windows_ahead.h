// The key windows of a wallet's stored descriptors, read ahead of their load
// and expanded on worker threads while the load goes on.
#ifndef ZARNOCK_WALLET_WALLET_WINDOWS_AHEAD_H
#define ZARNOCK_WALLET_WALLET_WINDOWS_AHEAD_H

#include <consensus/arith/uint256.h>
#include <wallet/db/db.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>
#include <wallet/wallet/loadable_range.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace wallet {

/**
 * Expanding a loaded descriptor's window from its cache is nearly all the
 * cost of setting up its manager, and depends on nothing but the
 * descriptor record and its cache records. These are read here in one
 * quiet walk before the load proper (nothing is logged and nothing is
 * changed: a record that does not read cleanly simply gets no window, and
 * the load proper reads and reports it as it always has), and all windows
 * are expanded in one pass by one set of threads while the loading thread
 * goes on. The load proper still reads every record itself; a window is
 * used only where its record and cache read the same way both times.
 *
 * Whoever reads ahead, the whole file is counted first (CountLoadPositions):
 * a file whose records together ask for more than the load's bound, or that
 * holds a record whose range the wallet never writes, gets no window at
 * all, so nothing of a file the load refuses is ever expanded,
 * at start-up (where the windows are read by the file checks, long before
 * the load counts) as anywhere else.
 */
class WindowsAhead
{
public:
    /** Counts the file for a load with `keypool_target`, then reads the
     *  windows of its records when the count's verdict is that it loads;
     *  the expansion starts with Start or the first Take. */
    WindowsAhead(DatabaseBatch& batch, int64_t keypool_target);

    //! The count of the file as read here.
    const LoadPositions& Positions() const { return m_counted; }

    //! Whether the expansion would run on worker threads.
    bool WantsWorkers() const;
    //! Starts the expansion (once).
    void Start();

    /** The window expanded for the record `id`, once ready, when `desc`
     *  (as the load read it, after its range is settled) has the same
     *  descriptor, range and cache as the record read ahead; nullptr
     *  otherwise. Each window is given once. */
    std::unique_ptr<PreparedWindow> Take(const uint256& id, const WalletDescriptor& desc);

    //! The number of windows read ahead.
    size_t Count() const { return m_expansion ? m_expansion->Size() : m_requests.size(); }

private:
    LoadPositions m_counted;
    std::map<uint256, size_t> m_index;
    std::vector<WindowRequest> m_requests;
    int64_t m_positions{0};
    std::unique_ptr<WindowExpansion> m_expansion;
};

/** Settles the range of a descriptor as read from its record: whatever
 *  range an unranged descriptor was stored with, it has one item. */
void SettleLoadedRange(WalletDescriptor& desc);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WINDOWS_AHEAD_H
