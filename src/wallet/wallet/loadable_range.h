// The bound on the positions a wallet load may derive: a file whose
// descriptor records together ask for more than any wallet's own writes
// reach is refused before anything is expanded.
#ifndef ZARNOCK_WALLET_WALLET_LOADABLE_RANGE_H
#define ZARNOCK_WALLET_WALLET_LOADABLE_RANGE_H

#include <consensus/arith/uint256.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/call_positions.h>
#include <wallet/db/db.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>
#include <wallet/wallet/new_key_pools.h>
#include <wallet/walletdb/dberrors.h>

#include <util/base/result.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;

/*
 * A load derives every position of a ranged descriptor from its range start
 * up to its end (the stored window, from the key cache). The top-up after
 * it carries each active descriptor on from the window's end to the larger
 * of that end and its next index plus the key pool target: so a record
 * costs its window's width and, when active, what its top-up adds, however
 * far from 0 its range starts. No position below the range start is ever
 * derived. Each position is held in memory for the wallet's lifetime (about
 * half a kilobyte). What counts is the sum over the whole file: records
 * small enough one by one may together ask for more than any memory holds.
 *
 * Nothing but the node's own writes is meant to set those fields, and the
 * whole of a wallet reaches:
 *
 * - the key pool windows of its active descriptors, one per output type
 *   for receiving and one for change, each of the key pool target;
 * - one refill or import window ahead of those, at most MAX_CALL_POSITIONS
 *   positions (a keypoolrefill bounds its sum over all descriptors, an
 *   importdescriptors range is at most MAX_RANGE_POSITIONS);
 * - the addresses handed out (one position each), those paid to inside a
 *   window, and the imported ranges. Nothing in the code bounds these: they
 *   are what a user's use reaches, a few million for the busiest wallets.
 *   MAX_USED_POSITIONS allows several times that: ten million positions
 *   load in two to three minutes and about five gigabytes.
 *
 * A file asking for more would have the load derive positions no wallet
 * ever stored: fifty million take some twenty-five gigabytes, the two
 * billion of a signed 32-bit index exhaust any memory. Such a file is
 * damaged or edited, and the wallet is refused instead. Every count here is
 * made in 64 bits from the stored 32-bit fields, so no stored value wraps.
 *
 * The node's own writes are held to the same bound, counted the same way
 * (CheckWrittenPositions): an import, a re-import that widens a range, an
 * activation, a refill or the top-up after a new address that would put the
 * file over it is refused before anything of it is derived or written, so
 * that every file the node writes loads again. Only the positions the chain
 * marks used (a payment to an address past the next index) move a next
 * index unasked; their top-up is refused the same way, and the next index
 * itself, which only the used positions past MAX_USED_POSITIONS can push
 * over the bound, is recorded.
 */

//! The used positions and imported ranges a loaded wallet may hold.
inline constexpr int64_t MAX_USED_POSITIONS{10'000'000};

//! The widest window ahead of the next indexes one refill or import writes.
inline constexpr int64_t MAX_WRITTEN_WINDOW{
    std::max(static_cast<int64_t>(MAX_CALL_POSITIONS), MAX_RANGE_POSITIONS)};

//! The active descriptors a wallet has at most: one for receiving and one
//! for change per output type.
inline constexpr int64_t MAX_ACTIVE_DESCRIPTORS{2 * static_cast<int64_t>(DEFAULT_OUTPUT_TYPES.size())};

//! The largest key pool target (-keypool): the key pools of all active
//! descriptors together are no wider than the widest written window.
inline constexpr int64_t MAX_KEYPOOL_TARGET{MAX_WRITTEN_WINDOW / MAX_ACTIVE_DESCRIPTORS};

//! The smallest key pool target: a lower -keypool counts as this.
inline constexpr int64_t MIN_KEYPOOL_TARGET{1};

/** How a refusal names the key pool target `keypool_target` a load used:
 *  as "-keypool=<n>", and for MIN_KEYPOOL_TARGET with why, since a user
 *  who gave -keypool=0 (or less) had the load use it. */
std::string KeypoolTargetText(int64_t keypool_target);

/** The most positions the load of a wallet whose key pool target is
 *  `keypool_target` may derive, its top-up included: MAX_USED_POSITIONS
 *  plus MAX_WRITTEN_WINDOW plus the key pools of MAX_ACTIVE_DESCRIPTORS
 *  descriptors (the target counted within [0, MAX_KEYPOOL_TARGET]). */
int64_t MaxLoadablePositions(int64_t keypool_target);

/** The positions loading the record derives: its window from the range
 *  start up to its end (none when the end lies at or below the start) and,
 *  for an `active` one, those its top-up derives after it, from the
 *  window's end (the range start for an empty window) to the larger of the
 *  end and the next index plus `keypool_target` (at most the largest
 *  derivable index; see DescriptorScriptPubKeyMan::RecordTopUpEnd). 1 for
 *  an unranged descriptor, whatever its stored range. */
int64_t PositionsToLoad(const RecordRange& range, bool active, int64_t keypool_target);
int64_t PositionsToLoad(const WalletDescriptor& desc, bool active, int64_t keypool_target);

//! The positions of the window alone (the first part of PositionsToLoad).
int64_t WindowPositions(const RecordRange& range);
int64_t WindowPositions(const WalletDescriptor& desc);

/** The log line of a descriptor record `id` refused for holding `range`,
 *  which the wallet never writes (IsSoundRecordRange). */
std::string DamagedRecordText(const uint256& id, const RecordRange& range);

//! What the count of a file's descriptor records decides for its load.
enum class LoadVerdict {
    //! Every record holds a range the wallet writes, all within the bound.
    Loads,
    //! A record holds a range the wallet never writes, whatever the total.
    Damaged,
    //! Sound records that together ask for more than the bound.
    OverTheBound,
};

/** The positions the descriptor records of one file have a load derive,
 *  summed without overflow, and the record asking for the most. */
class LoadPositions
{
public:
    explicit LoadPositions(int64_t keypool_target) : m_keypool_target{keypool_target} {}

    //! Counts the record `id`.
    void Add(const uint256& id, const RecordRange& range, bool active);
    void Add(const uint256& id, const WalletDescriptor& desc, bool active);

    int64_t Total() const { return m_total; }
    //! Whether the total is within MaxLoadablePositions of the target.
    bool Loadable() const { return m_total <= MaxLoadablePositions(m_keypool_target); }
    /** The load's outcome: a record the wallet never writes is damaged
     *  before anything else, also when its width puts the total over the
     *  bound (a range starting at -2^31 asks for some two billion
     *  positions, and is no file a key pool explains). */
    LoadVerdict Verdict() const;
    /** The log line naming the first damaged record counted (with its
     *  stored fields); empty when none is. */
    std::string DamagedText() const;
    /** For records over the bound only because the key pool target is
     *  smaller than the one they were written with: the smallest target up
     *  to MAX_KEYPOOL_TARGET with which they are within it. Each step of the
     *  target widens the bound by MAX_ACTIVE_DESCRIPTORS positions and adds
     *  at most one to each active record (it moves the end its top-up leaves
     *  by one at most; the window's width does not change), so every larger
     *  target loads them too. Nothing when they are within the bound or over
     *  it with every target, or when they hold a range the wallet never
     *  writes (IsSoundRecordRange) or more active records than a wallet has:
     *  such records are damaged or were edited. */
    std::optional<int64_t> LoadingKeypool() const;
    /** The log line of a refusal: the total, the bound and the record
     *  asking for the most, with its stored fields; for records that load
     *  with a larger key pool target, that target. */
    std::string RefusalText() const;
    /** The error of a write refused because the file would then ask for
     *  this total: the total and the bound. */
    std::string WriteRefusalText() const;

private:
    //! The total the records would ask for with `keypool_target`.
    int64_t TotalWith(int64_t keypool_target) const;

    int64_t m_keypool_target;
    int64_t m_total{0};
    size_t m_records{0};
    //! Every record counted, with whether it is active.
    std::vector<std::pair<RecordRange, bool>> m_counted;
    //! The first record counted whose range the wallet never writes.
    std::optional<std::pair<uint256, RecordRange>> m_damaged;
    int64_t m_widest{-1};
    uint256 m_widest_id;
    int32_t m_widest_start{0}, m_widest_end{0}, m_widest_next{0};
    bool m_widest_active{false};
};

/** Reads the descriptor records and the active-descriptor records of a
 *  wallet file quietly (nothing is logged or changed; a record that does
 *  not read is left out, and the load proper reports it) and counts what
 *  its load would derive. Throws nothing the cursors do not. */
LoadPositions CountLoadPositions(DatabaseBatch& batch, int64_t keypool_target);

/** The load's result for `wallet` whose file was counted as `counted`, as
 *  its verdict decides: DBErrors::Ok, DBErrors::Corrupted for a damaged
 *  record, DBErrors::DescriptorRangeTooLarge over the bound. A refusal is
 *  logged to the wallet's log (DamagedText or RefusalText). Run before any
 *  window is expanded or any manager is built. */
DBErrors CheckLoadPositions(CWallet& wallet, const LoadPositions& counted);

/** A descriptor record the node is about to write: `id` with `range`,
 *  `active` or not. When it takes an active slot from another record,
 *  `deactivated` names that one, which then counts as inactive. */
struct RecordChange
{
    uint256 id;
    RecordRange range;
    bool active{false};
    std::optional<uint256> deactivated;
};

/** The positions the next load of `wallet`'s file would derive once
 *  `changes` are written, counted as CheckLoadPositions counts the file but
 *  from the descriptor managers in memory (each record as it stands, read
 *  without any manager's lock; nothing is read from the file). Takes the
 *  wallet lock. */
LoadPositions CountPositionsAfter(CWallet& wallet, const std::vector<RecordChange>& changes);

/** Refuses a write that would leave a file its own next load refuses: the
 *  error is WriteRefusalText, also logged to the wallet's log. Run before
 *  anything of the change is derived or written, so every file the node
 *  writes loads again. */
util::Result<void> CheckWrittenPositions(CWallet& wallet, const std::vector<RecordChange>& changes);
util::Result<void> CheckWrittenPositions(CWallet& wallet, const RecordChange& change);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_LOADABLE_RANGE_H
