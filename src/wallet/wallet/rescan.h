// The scoped reservation of a wallet's single rescan, with the clock the
// rescan reads.
#ifndef ZARNOCK_WALLET_WALLET_RESCAN_H
#define ZARNOCK_WALLET_WALLET_RESCAN_H

#include <util/strings/translation.h>
#include <util/time/time.h>

#include <functional>
#include <optional>
#include <string>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;

//! Allowed error of block times against key times, in seconds.
inline constexpr int64_t BLOCK_TIME_WINDOW = 7200;

/** The refusal of a wallet whose last synchronisation lies below the blocks
 *  the node has pruned: the load's check before its rescan gives it, and so
 *  does a load whose rescan met blocks pruned while it ran. */
bilingual_str BehindPrunedDataError();
//! Whether a load's error is that refusal (with or without what it adds).
bool IsBehindPrunedDataError(const bilingual_str& error);
//! The error of a wallet that needs blocks below a snapshot base that the
//! node has not validated yet; the load succeeds once the sync reaches
//! `height`.
bilingual_str BelowSnapshotBaseError(int height);
//! The error of the wallet `name` that needs blocks below a snapshot base
//! while the tip is past that base: the load succeeds once the background
//! validation of those blocks has finished. Starts as the error above.
bilingual_str BelowValidatedHistoryError(const std::string& name);
//! Whether `error` starts with either error.
bool IsBelowSnapshotBaseError(const bilingual_str& error);
//! Whether `error` is the second one, waiting for the background validation.
bool IsBelowValidatedHistoryError(const bilingual_str& error);
//! The height the first of those errors waits for; none for another error.
std::optional<int> BelowSnapshotBaseHeight(const bilingual_str& error);

/** Why the wallet `name`, whose attach reads the blocks from
 *  `rescan_height` up to the tip at `tip_height` (the first it lacks being
 *  `first_lacking`), cannot be attached: some of those blocks were pruned,
 *  or lie below a snapshot's base and are not validated yet. The attach's
 *  own refusal; none when every block is there. */
std::optional<bilingual_str> UnreadableBlocksError(interfaces::Chain& chain, const std::string& name,
                                                   int rescan_height, int first_lacking, int tip_height);

//! Who starts a scan: a command, or the node itself (no command waits for it).
enum class ScanStarter { COMMAND, NODE };

//! The refusal of a command while a scan the node started itself holds the
//! wallet `name`: abortrescan does not stop such a scan,
//! so the user waits for it.
std::string NodeScanRunningText(const std::string& name);
//! The refusal while the node's catch-up of wallet `name` is queued, or
//! waits for the scans before it, and has not begun.
std::string NodeScanDueText(const std::string& name);

/** Holds a wallet's rescan slot from a successful reserve until it is
 *  destroyed; at most one exists per wallet at a time. */
class WalletRescanReserver
{
public:
    using Clock = std::function<MockableSteadyClock::time_point()>;

    explicit WalletRescanReserver(CWallet& wallet, ScanStarter starter = ScanStarter::COMMAND)
        : m_wallet{wallet}, m_starter{starter}
    {}
    ~WalletRescanReserver();
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;

    /** Takes the wallet's slot; false when another holds it, which leaves
     *  the node's catch-up due when the node asked (it runs when the holder
     *  ends). Clears the abort flag and starts the progress at zero. */
    bool reserve(bool with_passphrase = false);
    bool isReserved() const;
    //! Whether the scans under it were started by the node itself: abortrescan
    //! does not stop them (a shutdown does).
    bool byNode() const { return m_starter == ScanStarter::NODE; }
    //! Whether a scan under it is to stop at the abort flag: never while
    //! the scan running is the node's own (see CWallet::m_scan_by_node).
    bool abortRequested() const;
    //! The rescan's clock: the set one, else the monotonic clock.
    MockableSteadyClock::time_point now() const { return m_clock ? m_clock() : MockableSteadyClock::now(); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    CWallet& m_wallet;
    const ScanStarter m_starter;
    bool m_reserved{false};
    Clock m_clock;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_RESCAN_H
