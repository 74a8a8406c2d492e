// One loaded wallet: its database, transactions, key managers, address book,
// locked coins, encryption state, options and position on the block chain.
#ifndef ZARNOCK_WALLET_WALLET_WALLET_H
#define ZARNOCK_WALLET_WALLET_WALLET_H

#include <common/interfaces/handler.h>
#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/keys/signmessage.h>
#include <common/policy/feerate.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/texts/types.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/prevector.h>
#include <crypto/memory/secure.h>
#include <node/interfaces/chain.h>
#include <util/base/result.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/hasher.h>
#include <util/threads/kzqsignals.h>
#include <util/threads/sync.h>
#include <util/time/time.h>
#include <wallet/crypter/crypter.h>
#include <wallet/db/db.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/scriptpubkeyman/scriptpubkeyman.h>
#include <wallet/transaction/block_answers.h>
#include <wallet/transaction/transaction.h>
#include <wallet/wallet/spends.h>
#include <wallet/wallet/stable_hash_map.h>
#include <wallet/wallet/syncstate.h>
#include <wallet/wallet/txupdate.h>
#include <wallet/wallet/walletbalance.h>
#include <wallet/walletdb/dberrors.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {

//! Why a destination is in the address book; the text is what is stored.
enum class AddressPurpose { RECEIVE = 0, SEND = 1, REFUND = 2 };
std::string PurposeToString(AddressPurpose purpose);
//! The purpose of exactly "receive", "send" or "refund"; empty otherwise.
std::optional<AddressPurpose> PurposeFromString(std::string_view text);

//! What a notification reports of an entry or a transaction.
enum class ChangeType { New = 0, Updated = 1, Deleted = 2 };

/** The user data of one destination. An entry without a label is change. */
struct AddressBookEntry
{
    std::optional<std::string> label;
    std::optional<AddressPurpose> purpose;
    bool previously_spent{false};
    std::map<std::string, std::string> receive_requests;

    bool IsChange() const { return !label.has_value(); }
};

/** An output of a wallet transaction that is the wallet's. */
struct WalletOutput
{
    std::reference_wrapper<const CWalletTx> tx;
    std::reference_wrapper<const CTxOut> txout;
};

class CWallet;
class GroupedWalletWrites;
class WalletMemoryCheckpoint;
class NewKeyPools;
class DefaultPoolsAhead;
class WindowExpansion;
class WindowsAhead;
class LegacyDataSPKM;
struct MigrationData;
class WalletRescanReserver;
struct WalletContext;

/** One address of a manager held for a change output: kept when the
 *  transaction is made, otherwise given back (also on destruction). */
class AddressReservation
{
public:
    AddressReservation(CWallet* wallet, OutputType type) : m_wallet{wallet}, m_type{type} {}
    ~AddressReservation() { Release(); }
    AddressReservation(const AddressReservation&) = delete;
    AddressReservation& operator=(const AddressReservation&) = delete;

    //! The held address, reserving one first when none is held.
    util::Result<CTxDestination> Reserve(bool internal);
    void Keep();
    void Release();

private:
    CWallet* m_wallet;
    ScriptPubKeyMan* m_manager{nullptr};
    OutputType m_type;
    int64_t m_index{-1};
    CTxDestination m_dest{CNoDestination{}};
    bool m_internal{false};
};

/** The flags changeable after creation. */
static constexpr uint64_t CHANGEABLE_WALLET_FLAGS = MUTABLE_WALLET_FLAGS;

/** The node clock's time of the next resubmission: now + 12 hours + a
 *  uniformly random part below 24 hours. */
NodeClock::time_point NextResubmitTime();

/**
 * A loaded wallet. The wallet lock m_wallet_mutex (recursive) guards its
 * state unless a member says otherwise; m_key_state_mutex and
 * m_relock_timer_mutex are taken before it, never while it is held.
 */
class CWallet final : public WalletStorage, public interfaces::Chain::Notifications
{
    //! Puts the private flags and birth time back after a failed grouped commit.
    friend class WalletMemoryCheckpoint;

public:
    //! Narrows the address book listing.
    struct AddrBookFilter
    {
        std::optional<std::string> label;
        bool ignore_change{true};
    };

    /** `chain` may be null (a wallet opened without the node); nothing is
     *  read or written here. */
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // ---- Record loading and signer set-up (walletload.cpp, signer_setup.cpp)
    //! The name the wallet was opened under; empty for the default wallet.
    const std::string& GetName() const { return m_name; }
    /** The managers of a new external-signer wallet, from the descriptors
     *  of the -signer device's first account, stored and made active in one
     *  transaction; std::runtime_error for a missing signer, a reply of
     *  another shape, a descriptor that does not parse or a failed
     *  transaction (see signer_setup.cpp). */
    void SetupSignerDescriptorScriptPubKeyMans();

    // ---- Storage seen by the key managers --------------------------------
    std::string DisplayName() const override;
    WalletDatabase& Database() const override;
    //! Whether the wallet has a database (a wallet object made for a test may not).
    bool HasDatabase() const { return static_cast<bool>(m_database); }
    bool IsWalletFlagSet(uint64_t flag) const override;
    void ClearBlankFlag(WalletBatch& batch) override;
    bool WithMasterKey(const std::function<bool(const CKeyingMaterial&)>& cb) const override;
    bool HasMasterKeys() const override;
    bool IsWalletLocked() const override;
    void RegisterManagerScripts(const std::set<CScript>& scripts, ScriptPubKeyMan* manager) override;
    /** Lets the open grouped writes' checkpoint save the manager before its
     *  first change in the group; nothing when no group is open. */
    void BeforeManagerChange(const DescriptorScriptPubKeyMan& manager) override;
    /** Refuses a change of a manager's range or next index that would
     *  leave a file the next load refuses (see CheckWrittenPositions). */
    util::Result<void> CheckRecordRange(const uint256& manager_id, const RecordRange& range) override;
    /** Takes the manager out of the script map for every script it derives. */
    void UnregisterManagerScripts(ScriptPubKeyMan* manager) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // ---- Chain notifications (see notifications.cpp) ----------------------
    // Each handler but updatedBlockTip takes the wallet lock itself.
    void transactionAddedToMempool(const CTransactionRef& tx) override;
    /** The work of transactionAddedToMempool inside its grouped writes. */
    void MempoolNoticeWrites(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;
    void blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block) override;
    void blockDisconnected(const interfaces::BlockInfo& block) override;
    /** Logs that the records `notice` (a node notice, a task of the node's scheduler) brought could not be
     *  written, naming the error and the wallet file; the wallet goes on. */
    void LogFailedNotice(const std::string& notice, const std::exception& error) const;
    //! The handlers' work; a failed write throws out of them.
    void MempoolNoticeAdded(const CTransactionRef& tx);
    void MempoolNoticeRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason);
    void BlockNoticeConnected(const interfaces::BlockInfo& block) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void BlockNoticeDisconnected(const interfaces::BlockInfo& block) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Gives the spender, and what spends from it, the state it had before
     *  a block at `block_height` or above conflicted it, as the
     *  disconnection of that block does. */
    void UndoBlockConflicts(const Txid& spender, int block_height) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether a chain whose tip becomes `base` (a snapshot's base, whose
     *  header the node has) leaves blocks up to it that this wallet would
     *  have to scan and is never given: its last processed block is neither
     *  `base` nor a descendant of it, and its birth time does not rule the
     *  base out. False for a base the node does not know. Takes the wallet
     *  lock. */
    bool NeedsBlocksUpTo(const uint256& base) const;
    /** Whether blocks after the last processed one, up to the node's tip,
     *  lack data: the chain went on past them without the wallet (a snapshot
     *  activated under it, its history not validated yet), so the wallet
     *  cannot be given them now. With a birth time, only when they would
     *  concern a wallet born then. */
    bool MissesBlocksWithoutData(std::optional<int64_t> birth_time) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void updatedBlockTip() override;
    /** Adds or updates a transaction that pays or spends the wallet; false
     *  when it does not concern the wallet. The caller holds the lock. */
    bool AddToWalletIfRelevant(const CTransactionRef& tx, const SyncTxState& state,
                               bool rescanning_old_block) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** AddToWalletIfRelevant, then, when it added or updated, the caches of
     *  its inputs' transactions; its answer. */
    bool SyncChainTransaction(const CTransactionRef& tx, const SyncTxState& state,
                              bool rescanning_old_block = false) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /** One info-level line "[<display name>] <message>". */
    template<typename... Args> void WalletLogPrintf(const char* fmt, const Args&... args) const
    {
        LogAtInfo("[%s] %s", DisplayName(), tinyformat::FormatToString(fmt, args...));
    }

    //! The node; asserts that the wallet has one.
    interfaces::Chain& chain() const;
    bool HaveChain() const { return m_chain != nullptr; }
    void CloseDatabase();

    // ---- Options (see walletargs.cpp) -------------------------------------
    /** Reads the node's wallet options from the context's `args` (asserted
     *  present) into the wallet's settings, checking relay-fee rules against
     *  the context's chain when it has one: ApplyWalletOptions. */
    static bool LoadWalletArgs(std::shared_ptr<CWallet> wallet, const WalletContext& context,
                               bilingual_str& error, std::vector<bilingual_str>& warnings);

    // ---- Flags -----------------------------------------------------------
    uint64_t GetWalletFlags() const { return m_wallet_flags; }
    bool HasPrivateKeysEnabled() const { return !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    //! Whether the wallet signs, and so can make minimal-size signatures.
    bool CanGrindSignatures() const { return HasPrivateKeysEnabled(); }
    /** Sets the bits in memory, then writes the word; a failed write throws
     *  std::runtime_error and the bits stay set. */
    void SetWalletFlag(uint64_t flag);
    void SetWalletFlagWithDB(WalletBatch& batch, uint64_t flag);
    /** Clears the bits in memory, then writes the word; a failed write
     *  throws and the bits stay cleared. */
    void UnsetWalletFlag(uint64_t flag);
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag);
    /** The flags of a new wallet: written first, stored only when written. */
    void InitWalletFlags(uint64_t flags);
    /** The stored flags; false (nothing changed) for an unknown bit 36..63. */
    bool LoadWalletFlags(uint64_t flags);

    // ---- Chain position --------------------------------------------------
    void SetLastBlockProcessed(int height, const uint256& hash);
    void SetLastBlockProcessedInMemory(int height, const uint256& hash);
    //! Asserts that a block was processed.
    int GetLastBlockHeight() const;
    uint256 GetLastBlockHash() const;
    /** Writes the locator of the last processed block as "bestblock";
     *  nothing for none or a block the chain does not know. While blocks are
     *  recorded as unscanned (UnscannedFromHeight), it writes that of the
     *  block before them instead, so that the next load rescans them. The
     *  caller holds the wallet lock. */
    void WriteBestBlock() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The first block that may hold transactions the wallet lacks, if one
     *  is recorded: from the start of an import's scan until that scan
     *  covers it, or from where a scan a shutdown stopped left off. The
     *  record goes when a complete scan from there or below reaches the last
     *  processed block. */
    std::optional<int> UnscannedFromHeight() const;
    /** Before the scan that RescanFromTime(`start_time`) makes for records
     *  just written (an import's): records its blocks as unscanned and
     *  writes the best block before the first of them, inside the caller's
     *  grouped writes, so that the records and the mark commit together and
     *  a kill during the scan leaves a file whose next load rescans them.
     *  Inside grouped writes the record is kept once they commit. A lower
     *  record stays, and no block to scan means nothing to record. False
     *  when the write failed. */
    bool MarkUnscannedFromTime(int64_t start_time) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Moves a wallet whose position the chain went on past (a snapshot
     *  activated under it) to the tip, once every block in between has
     *  data: those blocks are marked unscanned, the position
     *  moves, and they are scanned, so that the best block stored never
     *  passes a block not scanned. The reserver must hold the wallet's
     *  rescan; without one, the rescan is reserved here, and nothing is
     *  done while another scan holds it. Blocks an earlier scan could not
     *  read for lack of their data are then scanned, once they all have
     *  it. True when the position moved. */
    bool CatchUpToTip(const WalletRescanReserver& reserver);
    /** A catch-up of the node's own: when another scan holds the rescan,
     *  it is left due and runs once that scan's reservation ends (see
     *  SetCatchUpRunner). */
    bool CatchUpToTip();
    //! How a catch-up left due runs when the scan holding the rescan ends:
    //! on the node's scheduler; without one, on the thread that ends it.
    void SetCatchUpRunner(std::function<void()> runner) EXCLUSIVE_LOCKS_REQUIRED(!m_scan_flags_mutex);
    //! Marks the node's catch-up as queued, before it is put on the scheduler.
    void QueueNodeCatchUp() { m_node_catch_up_queued = true; }
    //! Whether a catch-up of the node's own is queued or waits for the scan
    //! holding the rescan: the wallet counts as catching up until it has run.
    bool NodeCatchUpDue() const { return m_node_catch_up_queued || m_node_catch_up_pending; }
    //! As NodeCatchUpDue, and also from the end of a snapshot's background
    //! validation until the node has queued that catch-up: what decides
    //! about the records, their hold and the refusals asks this.
    bool NodeCatchUpComing() const;
    //! Whether the node's catch-up scans the unscanned record next: it
    //! awaits data that came with the validation's end, and that catch-up
    //! is coming (NodeCatchUpComing).
    bool NodeScansUnscannedNext() const EXCLUSIVE_LOCKS_REQUIRED(!m_wallet_mutex);
    /** Asks the scan holding the rescan to stop: false when none runs, one
     *  was asked already, or the scan running is the node's own (see
     *  m_scan_by_node), which is not stopped. */
    bool RequestAbortRescan() EXCLUSIVE_LOCKS_REQUIRED(!m_scan_flags_mutex);
    //! At the unload: no catch-up of the node's own runs on the wallet after.
    void EndCatchUps() EXCLUSIVE_LOCKS_REQUIRED(!m_scan_flags_mutex);
    void WaitForChainSync();
    int64_t GetLastTipTime() const { return m_last_tip_time; }

    // ---- Transaction queries (the caller holds the wallet lock) ----------
    const CWalletTx* GetWalletTx(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    int TxConfirmationDepth(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    int TxBlocksToMaturity(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsImmatureCoinbaseTx(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsTxExpired(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::optional<WalletOutput> GetWalletOutput(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Takes the wallet lock itself.
    CAmount FindWalletOutput(const CTxIn& txin) const;
    /** The wallet's money that the transaction spends; throws for a sum
     *  out of range (see balances.cpp). */
    CAmount GetDebit(const CTransaction& tx) const;

    // ---- Adding and loading transactions (see addtx.cpp, txtime.cpp) -----
    /** Changes a wallet transaction's annotations when it is added; told
     *  whether it is new, says whether it changed anything. */
    using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;
    /** More records written through the batch of a transaction's own
     *  records, so that they reach the file in the same database
     *  transaction. */
    using CommitWritesFn = std::function<void(WalletBatch& batch)>;
    /** Adds a transaction or merges a new sighting of it, writes it (with
     *  `write_with`'s records, last), logs, notifies and starts the
     *  -walletnotify command. Null when a write failed (the entry stays in
     *  memory, and nothing of the addition reaches the file). Takes the
     *  wallet lock. */
    CWalletTx* AddToWallet(CTransactionRef tx, const TxState& state,
                           const UpdateWalletTxFn& update_wtx = nullptr, bool rescanning_old_block = false,
                           const CommitWritesFn& write_with = nullptr);
    /** The index hashes of the keys one loaded transaction is filed under:
     *  its txid in the transaction map, the outpoints it spends in the
     *  spends table (none for a coinbase), and its outpoints that pay the
     *  wallet in the output table, with which outputs those are (the
     *  ownership test has no effect, and the wallet's scripts do not change
     *  while its transactions load: asked early, it spares the others a
     *  hash and a fetch). Worked out once where the slots are asked for,
     *  and used again where the transaction is filed. Reused from one
     *  transaction to the next, so the lists keep their room. */
    struct LoadSlotHashes
    {
        uint64_t txid{0};
        std::vector<uint64_t> spends;
        std::vector<uint32_t> owned_outputs;
        std::vector<uint64_t> outputs;
    };
    //! A transaction read from the wallet file; false for a txid loaded already.
    bool LoadWalletTx(CWalletTx&& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The same, with the hashes that LoadHashers::Fill gave for this very
     *  transaction. */
    bool LoadWalletTx(CWalletTx&& wtx, const LoadSlotHashes& hashes) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Copies of the hashers of the three tables a loaded transaction is
     *  filed in, taken once for a whole load: their salts never change. */
    struct LoadHashers
    {
        StoredHashSipHasher txs;
        StoredHashSipHasher spends;
        StoredHashSipHasher outputs;
        void Fill(const CWallet& wallet, const CWalletTx& wtx, LoadSlotHashes& hashes) const;
    };
    LoadHashers LoadHashersOf() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Asks the memory for the index slots that LoadWalletTx files a
     *  transaction of `hashes` into (its txid, the outpoints it spends, its
     *  outputs), so that a load that decodes a few transactions ahead finds
     *  them at hand. Only a hint: nothing in the wallet changes. */
    void PrefetchLoadSlots(const LoadSlotHashes& hashes) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The same for the spend filter's words of the outpoints `wtx` spends.
    void PrefetchSpendFilterWords(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Until FileDeferredOrderEntries, LoadWalletTx keeps its order entries
     *  aside: a file's records come in txid order, and filing each in the
     *  order map on arrival walks the tree to a random place every time.
     *  Meanwhile it also skips the parent lookups of its conflict step for
     *  as long as no transaction of the map is block-conflicted. Room is
     *  made for `expected` entries at once. */
    void DeferOrderEntries(size_t expected = 0) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Files the kept entries in position order, those of one position in
     *  arrival order: the map ends as filing each on arrival leaves it. */
    void FileDeferredOrderEntries() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The time used to order and show a transaction.
    unsigned int ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Gives loaded transactions without a position one, in received-time
     *  order, shifting later ones. Takes the wallet lock. */
    DBErrors RenumberOrderPositions();
    //! With avoid-reuse: marks the destination of a spent output used.
    void MarkSpentDestinationUsed(WalletBatch& batch, const Txid& txid, unsigned int n, bool used,
                                  std::set<CTxDestination>& changed) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // ---- Committing and resubmitting (see commit.cpp) --------------------
    /** Adds a transaction the wallet made, with its annotations, notifies
     *  the transactions it spends and, with broadcasting on, submits it.
     *  Takes the lock; a database failure throws std::runtime_error. With
     *  `stored_with`, the caller's grouped writes that the transaction's
     *  records joined, those are committed once the transaction is stored
     *  and before it is submitted; when that commit fails, the wallet's
     *  memory (this transaction included) is back to what the file holds.
     *  When the node refuses the transaction while another of the wallet's
     *  transactions held by a block or the mempool spends one of its coins
     *  (other than the one it replaces), or while the mempool keeps the
     *  transaction it replaces, it is abandoned and a std::runtime_error
     *  tells of the refusal. */
    void CommitTransaction(CTransactionRef tx, std::optional<Txid> replaces_txid,
                           std::optional<std::string> comment, std::optional<std::string> comment_to,
                           std::vector<std::string> messages, std::vector<std::string> payment_requests,
                           const CommitWritesFn& write_with = nullptr,
                           GroupedWalletWrites* stored_with = nullptr);
    /** Hands an unconfirmed, unabandoned transaction to the node; false
     *  (nothing logged) when it is not one to submit, a payment the user
     *  replaced among them (IsReplacedByUser). The caller holds the lock. */
    bool SubmitWalletTx(CWalletTx& wtx, std::string& error, node::BroadcastMethod method) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Another of the wallet's transactions, other than `replaces_txid`,
     *  that spends a coin `wtx` spends and that a block or the mempool
     *  holds; nothing when there is none. */
    std::optional<Txid> OwnHeldSpenderOf(const CWalletTx& wtx, const std::optional<Txid>& replaces_txid) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Asks the node what keeps `tx` out for good: a mempool transaction
     *  other than `replaces_txid`, or a block, spending one of its coins
     *  (whether or not the wallet has heard of it yet), or an unconfirmed
     *  wallet parent that such a spend keeps out. Says which ("a coin that
     *  ..."); nothing when the refusal may pass later. */
    std::optional<std::string> NodeHeldConflictOf(const CTransaction& tx,
                                                  const std::optional<Txid>& replaces_txid) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Offers every unconfirmed, unconflicted, unabandoned transaction to
     *  the node again; without `force`, only those received at least 300 s
     *  before the last tip. Takes the lock. Returns how many the node
     *  refused for missing inputs. */
    unsigned int ResubmitWalletTransactions(node::BroadcastMethod method, bool force);
    //! Whether the periodic resubmission is due; takes no lock.
    bool IsResubmitDue() const;
    /** Once after the wallet started, as soon as the chain has caught up
     *  (the node out of initial block download with its tip at its best
     *  header, the wallet at that tip): offers every unconfirmed,
     *  unabandoned transaction to the node again, for relay too. The offer
     *  of the load may have come before the node had the coins they spend.
     *  While a pass has some refused for missing inputs, the offer is made
     *  again at each later tip, until a pass without such a refusal or the
     *  first periodic resubmission. Leaves the periodic schedule alone.
     *  Takes the lock. */
    void ResubmitOnceCaughtUp();
    /** After the wallet is loaded: refreshes input origins, offers its
     *  transactions to the mempool and replays the mempool to it. */
    void RunPostLoadTasks();

    // ---- Balance results (see balances.cpp) -------------------------------
    /** Starts a new balance generation, so that no balance kept from before
     *  is found again, and has the settled balance index built afresh.
     *  Called after every change to what a balance reads that is not
     *  noted more finely below: the transaction map and the transactions'
     *  states, input origins and amount caches, the spends map, the wallet
     *  output table, the scripts the managers own, the used marks and the
     *  last processed block; and before any notice that a change sends
     *  while it holds the lock, so that a listener asking for a balance
     *  sees the change. */
    void MarkBalancesDirty() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        ++m_balance_generation;
        m_balance_index.Invalidate();
    }
    /** A new balance generation for a change that only outputs the index
     *  evaluates afresh can see (amount caches, input origins, mempool
     *  conflicts, owned scripts outside the output table) or that the index
     *  follows by itself (the last processed height). */
    void MarkBalanceResultsDirty() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) { ++m_balance_generation; }
    /** A new balance generation for a change to one transaction (added,
     *  removed, or its state or conflicts changed): its outputs and the
     *  outputs it spends are sorted again in the index. */
    void NoteBalanceChange(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        ++m_balance_generation;
        m_balance_index.NoteTx(tx);
    }
    //! Likewise for one outpoint: a spend of it listed, or its output entered the table.
    void NoteBalanceChange(const COutPoint& outpoint) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        ++m_balance_generation;
        m_balance_index.NoteOutpoint(outpoint);
    }
    uint64_t BalanceGeneration() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) { return m_balance_generation; }
    //! The last processed height; -1 while no block was processed.
    int LastProcessedHeightOrNone() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        return m_last_block_processed_height;
    }

    /** Notes the change to a transaction when it goes, however the change
     *  it covers ends: a failed write leaves memory changed all the same. */
    class BalanceChangeScope
    {
    public:
        BalanceChangeScope(CWallet& wallet, const CTransaction& tx) : m_wallet{wallet}, m_tx{tx} {}
        ~BalanceChangeScope()
        {
            AssertLockHeld(m_wallet.m_wallet_mutex);
            m_wallet.NoteBalanceChange(m_tx);
        }
        BalanceChangeScope(const BalanceChangeScope&) = delete;
        BalanceChangeScope& operator=(const BalanceChangeScope&) = delete;

    private:
        CWallet& m_wallet;
        const CTransaction& m_tx;
    };

    // ---- Spends and wallet outputs (see spends.cpp) ----------------------
    // The caller holds the wallet lock unless a member says otherwise.
    /** Lists every input of a non-coinbase transaction as spent by it.
     *  `hashes`, when not empty, are the spends table's hashes of the
     *  inputs' outpoints, worked out already; otherwise they are worked out
     *  here. */
    void AddTxSpends(const CWalletTx& wtx, std::span<const uint64_t> hashes = {})
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Lists one spend; a locked coin that is spent is released.
    void AddSpend(const COutPoint& outpoint, const Txid& spender) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The same, with the outpoint's hash in the spends table.
    void AddSpend(const COutPoint& outpoint, const Txid& spender, uint64_t hash) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether an unconfirmed transaction, or an unconfirmed wallet ancestor
     *  of it, spends an output past the chain's output lifetime, so that it
     *  can never confirm. `cache` may be null. */
    bool SpenderDependsOnExpiredOutput(const CWalletTx& wtx, SpendExpiryCache* cache = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsOutputSpent(const COutPoint& outpoint, SpendExpiryCache* cache = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    OutputSpendState GetOutputSpendState(const COutPoint& outpoint, SpendExpiryCache* cache) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool AnyOutputSpent(const CTransactionRef& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Adds the wallet's outputs of the transaction not listed yet.
    void RefreshTxOutputs(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The same for a transaction being loaded, whose outputs `owned` pay
     *  the wallet (in increasing order), with their hashes `hashes` in the
     *  output table. */
    void AddLoadedTxOutputs(const CWalletTx& wtx, std::span<const uint32_t> owned, std::span<const uint64_t> hashes)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void RefreshAllTxOutputs() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Takes the wallet lock itself.
    bool SpendsWalletOutput(const CTransaction& tx) const;
    void InvalidateInputTxCaches(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // ---- Conflicts, abandonment, variants, removal ------------------------
    // (see conflicts.cpp, abandon.cpp, variants.cpp, origins.cpp and
    // removal.cpp.) The caller holds the wallet lock unless a member says
    // otherwise.
    /** Applies `update` to the transaction and, wherever it changed
     *  something, to the wallet transactions spending its outputs; a change
     *  is written through `batch` when one is given. The txid must be the
     *  wallet's. */
    void UpdateTxStateRecursively(WalletBatch* batch, const Txid& txid, const TryUpdateStateFn& update) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Same, writing through a batch of its own.
    void UpdateTxStateRecursively(const Txid& txid, const TryUpdateStateFn& update) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Makes the transaction and its descendants conflicted by the block,
     *  unless they are already conflicted by a deeper one; an abandoned one
     *  is marked so (m_abandoned_before_conflict). Takes the lock. */
    void MarkConflicted(const uint256& block_hash, int conflicting_height, const Txid& txid);
    /** The state of a block-conflicted transaction once its conflicting
     *  block left the active chain: abandoned again if it was abandoned
     *  when the block came, else inactive. The caller drops the mark
     *  (ForgetAbandonedBeforeConflict) once that state is written. */
    TxStateInactive StateAfterConflict(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Drops the mark of m_abandoned_before_conflict, with its record in `batch`.
    void ForgetAbandonedBeforeConflict(WalletBatch& batch, const Txid& txid)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! A stored mark of m_abandoned_before_conflict, read at load.
    void LoadAbandonedBeforeConflict(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The load's step once every transaction's block state was refreshed:
     *  a marked transaction whose conflicting block the active chain no
     *  longer holds is abandoned again, and marks with nothing left to
     *  keep go. */
    void ReturnAbandonmentsAfterConflicts() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The conflict step of a load: MarkConflicted for every input whose
     *  parent is a block-conflicted wallet transaction. */
    void MarkConflictedByParents(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Follows the node's mempool: in it, or out of it into inactive.
    void RefreshTxMempoolState(CWalletTx& wtx, interfaces::Chain& chain) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** While a version-3 child of `parent` is in the mempool, the parent's
     *  other spenders conflict with it: adds or removes that conflict. */
    void UpdateTrucSiblingConflicts(const CWalletTx& parent, const Txid& child_txid, bool add) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! False for a confirmed, conflicted or in-mempool transaction.
    bool AbandonTransaction(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The load's abandonment of a coinbase that no active block holds, and
     *  of its spenders, as AbandonTransaction but marked as the wallet's own
     *  (m_abandoned_with_coinbase): taken back if the coinbase returns. */
    bool AbandonOrphanedCoinbase(const CWalletTx& coinbase) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Abandons an inactive coinbase and every wallet transaction that
     *  spends from it, marking those it abandons itself (not the ones the
     *  user abandoned nor the ones a block conflicts) with their records in
     *  `batch`. */
    void AbandonWithCoinbase(WalletBatch& batch, CWalletTx& coinbase) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The confirmed coinbase's return: the transactions abandoned with it
     *  that can be spent again become inactive (not abandoned), their
     *  records written in `batch`. See RestoreWithCoinbase in abandon.cpp
     *  for which stay abandoned. */
    void RestoreWithCoinbase(WalletBatch& batch, const CWalletTx& coinbase) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! A stored mark of m_abandoned_with_coinbase, read at load.
    void LoadAbandonedWithCoinbase(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Drops the mark of m_takeback_refused, with its record in `batch`.
    void ForgetTakeBackRefused(WalletBatch& batch, const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! A stored mark of m_takeback_refused, read at load.
    void LoadTakeBackRefused(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Takes the lock; the txid must be the wallet's.
    bool AbandonTransactionByTxid(const Txid& txid);
    //! Takes the lock.
    bool CanAbandonTransaction(const Txid& txid) const;
    //! Every wallet spender of an input spent more than once, itself included.
    std::set<Txid> CollectConflicts(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::set<Txid> CollectTxConflicts(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether `wtx` waits (neither confirmed, in the mempool, abandoned
     *  nor conflicted by a block) and is held back for the user's later
     *  choice: a wallet transaction later than it (by order position)
     *  spends one of its inputs and counts as that input's spender (one the
     *  user did not abandon, in any state: confirmed, in the mempool or
     *  conflicted by it, waiting, abandoned by the wallet for now or for
     *  good, conflicted by a block), or it spends an output of a wallet
     *  transaction that is held back. A held-back transaction is never
     *  offered to the node and spends none of its coins: each is spent by
     *  the later one while that stands, and is listed and can be spent
     *  anew while it does not. */
    bool IsHeldBack(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether `wtx`, unconfirmed and neither abandoned nor conflicted by a
     *  block, is a payment the user replaced, in the mempool or not: a later
     *  wallet spender of one of its inputs counts (as for IsHeldBack), or it
     *  spends an output of such a payment. The wallet never submits or
     *  relays it: the mempool may hold it (a peer relayed its copy, a
     *  disconnected block gave it back), but the payment the wallet offers
     *  for those coins is the later one. */
    bool IsReplacedByUser(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether `wtx` replaces a payment of the wallet: another wallet
     *  transaction spending one of its inputs is one the user replaced. */
    bool ReplacesUserPayment(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** A payment the wallet made after `wtx` that stands (neither abandoned
     *  nor conflicted by a block, nor held back for a later one) and spends
     *  one of `wtx`'s inputs, with that input; nothing when there is none. */
    std::optional<std::pair<Txid, COutPoint>> LaterStandingSpenderOf(const CWalletTx& wtx) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Each other wallet transaction that spends one of `wtx`'s inputs, with
     *  that input, in the order of the inputs. */
    std::vector<std::pair<const CWalletTx*, COutPoint>> OtherSpendersOf(const CWalletTx& wtx) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The wallet transactions that differ from `wtx` only in their input
     *  scripts, `wtx` included; empty when none can exist. */
    std::set<CWalletTx*, WalletTxOrderComparator> GetMalleatedVariants(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Copies the annotations of a new transaction to its variants.
    void SyncVariantMetadata(WalletBatch& batch, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Marks a transaction and its variants replaced; false when a write
     *  failed (the marks stay). Takes the lock. */
    bool MarkReplaced(const Txid& replaced_txid, const Txid& replacement_txid);
    /** The marks of MarkReplaced, set and written through the caller's
     *  batch (so that they can join its database transaction); false when a
     *  write failed. The caller holds the lock and, once its batch is
     *  committed, calls RefreshReplaced. */
    bool WriteReplacedMarks(WalletBatch& batch, const Txid& replaced_txid, const Txid& replacement_txid);
    //! The rest of MarkReplaced after its writes: the mempool state, the notice.
    void RefreshReplaced(const Txid& replaced_txid);
    //! Takes back the marks of WriteReplacedMarks whose batch never committed.
    void ClearReplacedMarks(const Txid& replaced_txid);
    /** For each (replaced, replacement) pair of a replacement given up,
     *  clears the replaced transaction's marks that name that replacement,
     *  in memory and through `batch`; the pairs whose marks it cleared. */
    std::vector<std::pair<Txid, Txid>> UnmarkReplaced(WalletBatch& batch,
                                                      const std::vector<std::pair<Txid, Txid>>& given_up)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Puts back in memory a mark that UnmarkReplaced cleared, for a batch that never committed.
    void RestoreReplacedMarks(const Txid& replaced_txid, const Txid& replacement_txid)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Records where the spent outputs of an unconfirmed transaction's
     *  external inputs were confirmed; whether anything changed (the caller
     *  writes the transaction). */
    bool RefreshInputOrigins(CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Records, in the wallet transactions spending its outputs, the block
     *  that confirmed an external transaction; a failed write throws. */
    void RecordInputOrigins(const CTransaction& tx, const uint256& block_hash, int block_height) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Removes the transactions in one database transaction of its own.
    util::Result<void> RemoveTxs(const std::vector<Txid>& txids) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Erases the records through a batch with an open database transaction;
     *  memory follows only when it commits. */
    util::Result<void> RemoveTxs(WalletBatch& batch, const std::vector<Txid>& txids) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Drops the transactions from memory only: every index, the outputs
     *  and the caches; for records that are gone from the file, or never
     *  reached it. */
    void ForgetTxs(const std::vector<Txid>& txids) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // ---- Birth time ------------------------------------------------------
    //! Keeps the smaller of the current and the given time.
    void LowerBirthTime(int64_t time);
    int64_t GetBirthTime() const { return m_birth_time; }

    // ---- Legacy key data (see legacy.cpp, storage_migration.cpp) ---------
    /** Whether the database is the read-only legacy reader (which tests
     *  stand in for with an SQLite file under the "sqlite-mock" format):
     *  the only kind of file that may carry legacy data and no wallet
     *  flags. */
    bool OpenedForMigration() const;
    /** Gives the wallet its legacy data manager when it has no manager at
     *  all and lacks the descriptor flag; its database must then be the
     *  read-only legacy reader (NonFatalCheckError otherwise). The manager
     *  is active for the three legacy output types on both sides. */
    void SetupLegacyDataSPKM();
    /** SetupLegacyDataSPKM, then the legacy manager; null for a wallet that
     *  cannot have one. */
    LegacyDataSPKM* EnsureLegacyDataSPKM();
    LegacyDataSPKM* FindLegacyDataSPKM() const;
    /** Copies every record of the legacy database into a new SQLite
     *  database at the wallet's path and makes it the wallet's database.
     *  The legacy file is set aside while the copy is made and put back
     *  when any step fails, so that the wallet never loses its file; when
     *  another file took its name meanwhile, neither file is replaced: the
     *  legacy file stays under its aside name, given in the error, and the
     *  wallet is left without a database. On success the legacy file stays
     *  under its aside name and the new database carries the migration's
     *  mark: the caller erases the mark when the conversion commits and
     *  removes the aside file once the whole migration has. The caller
     *  holds the wallet lock. With `working_file`, a path that reaches the
     *  legacy file in its folder held by the caller, every move and the new
     *  database are made there, whatever the wallet's path names by now. */
    bool MigrateStorageToSQLite(bilingual_str& error, const fs::path& working_file = {});
    /** The legacy data's migration to descriptors (its managers written in
     *  one database transaction); nothing, with the error, without legacy
     *  data or when the data cannot be migrated (a locked wallet). */
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error,
                                                         const std::string& shown_file = {}) const;
    /** Installs the migration's descriptor managers, erases the legacy
     *  records, sets the descriptor flags and sorts the transactions and
     *  address-book entries between this wallet and the data's watch-only
     *  and solvables wallets, writing this wallet's changes through `batch`
     *  (the open migration transaction) and committing the extra wallets'
     *  own transactions (see apply_migration.cpp). Takes the wallet lock. */
    util::Result<void> ApplyMigrationData(WalletBatch& batch, MigrationData& data);

    // ---- Key managers (see managers.cpp) --------------------------------
    /** Takes ownership of a manager; a second manager under an id already
     *  present is refused (internal check), so no cached pointer outlives
     *  the manager it points to. Lowers the birth time to its creation. */
    void AddManager(const uint256& id, std::unique_ptr<ScriptPubKeyMan> manager);
    /** The record loader's entry for one stored descriptor; `window`, when
     *  given, is its window expanded ahead from the same record and cache. */
    void LoadDescriptorManager(const uint256& id, WalletDescriptor& descriptor,
                               const DescriptorScriptPubKeyMan::KeyMap& keys,
                               const DescriptorScriptPubKeyMan::CryptedKeyMap& crypted_keys,
                               PreparedWindow* window = nullptr);
    ScriptPubKeyMan* ManagerById(const uint256& id) const;
    std::set<ScriptPubKeyMan*> AllManagers() const;
    std::set<ScriptPubKeyMan*> ActiveManagers() const;
    ScriptPubKeyMan* ActiveManagerFor(OutputType type, bool internal) const;
    bool IsActiveManager(ScriptPubKeyMan* manager) const;
    //! Empty for an inactive manager.
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* manager) const;
    DescriptorScriptPubKeyMan* DescriptorManagerFor(WalletDescriptor& descriptor) const;
    /** Forwards the active managers' availability and key-time signals. */
    void ConnectManagerNotifiers();

    /** Activates in memory only; a missing id throws std::out_of_range. */
    void LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    /** Writes the active-manager record, then activates; a failed write
     *  throws std::runtime_error and changes nothing. */
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type,
                                        bool internal);
    void ActivateManager(const uint256& id, OutputType type, bool internal);
    void DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal);

    bool IsMine(const CScript& script) const;
    bool IsMineTxOut(const CTxOut& txout) const { return IsMine(txout.scriptPubKey); }
    bool IsMineDestination(const CTxDestination& dest) const;
    bool IsMineTransaction(const CTransaction& tx) const;
    bool IsMineOutpoint(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::set<ScriptPubKeyMan*> ManagersForScript(const CScript& script) const;
    std::unique_ptr<SigningProvider> SolvingProviderForScript(const CScript& script) const;
    std::unique_ptr<SigningProvider> SolvingProviderForScript(const CScript& script,
                                                              SignatureData& sigdata) const;
    std::vector<WalletDescriptor> DescriptorsForScript(const CScript& script) const;

    bool CanProduceAddresses(bool internal = false) const;
    bool RefillKeyPool(unsigned int size = 0);
    /** The number of spare addresses a refill to `size` gives each active
     *  manager: `size`, or for 0 the key pool target (-keypool). */
    unsigned int RefillSize(unsigned int size) const;
    /** Refuses a refill to `size` (0: the key pool target) of every active
     *  manager that would leave a file the next load refuses. */
    util::Result<void> CheckRefill(unsigned int size);
    bool AllActiveRangedHD() const;
    unsigned int UnusedAddressCount() const;
    unsigned int ExternalUnusedAddressCount() const;
    bool AnyManagerHasEncryptedKeys() const;

    // ---- Default managers (see setup.cpp) --------------------------------
    /** One default manager over the master key, stored and made active; a
     *  locked encrypted wallet throws std::runtime_error. */
    DescriptorScriptPubKeyMan& SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key,
                                                              OutputType type, bool internal);
    //! The eight default managers: receiving, then change, each type in order.
    void SetupManagersFromMasterKey(WalletBatch& batch, const CExtKey& master_key);
    void SetupManagersFromNewSeed(WalletBatch& batch);
    /** The same with their key pools left expanding (see NewKeyPools): every
     *  record is on batch, the caller finishes the pools once it has
     *  written (and maybe committed) the rest, holding the wallet to
     *  itself until then. */
    std::unique_ptr<NewKeyPools> BeginManagersFromMasterKey(WalletBatch& batch, const CExtKey& master_key,
                                                            std::unique_ptr<WindowExpansion> ahead = nullptr);
    std::unique_ptr<NewKeyPools> BeginManagersFromNewSeed(WalletBatch& batch);
    /** The default managers from a fresh seed (a signer wallet: the
     *  signer's) in one transaction of their own; std::runtime_error when it
     *  cannot begin or commit. */
    void SetupDescriptorScriptPubKeyMans();
    /** The same, the key pools left expanding past the commit; null when
     *  nothing is left (a signer wallet). With `ahead`, the managers come
     *  from its seed and use its windows. */
    std::unique_ptr<NewKeyPools> BeginDescriptorScriptPubKeyMans(DefaultPoolsAhead* ahead = nullptr);
    /** The default managers of a wallet that is neither blank nor without
     *  private keys, and the signer's managers of a signer wallet; whether a
     *  set-up ran. */
    bool SetupDescriptorsIfUsable();
    /** The same, the key pools left expanding; null when no set-up ran or
     *  nothing is left. */
    std::unique_ptr<NewKeyPools> BeginDescriptorsIfUsable(DefaultPoolsAhead* ahead = nullptr);
    //! Once per wallet: the last-hardened keys of every descriptor cache.
    void UpgradeDescriptorCaches();

    // ---- Import and key lookups (see import.cpp) --------------------------
    /** Imports a descriptor with its keys, or updates the manager that holds
     *  it; receiving addresses of an unranged descriptor get `label`. The
     *  manager is not activated. */
    util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>>
    AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider,
                        const std::string& label, bool internal);
    //! The output type and side a descriptor is about to be made active for.
    struct ActiveSlot
    {
        OutputType type;
        bool internal;
    };
    /** Refuses, before anything is derived or written, a descriptor whose
     *  import (as AddWalletDescriptor stores it, and with `slot` made active
     *  there in place of the descriptor active there now) would leave a file
     *  the next load refuses. AddWalletDescriptor runs it without a slot. */
    util::Result<void> CheckDescriptorAddition(WalletDescriptor& desc,
                                               const std::optional<ActiveSlot>& slot = std::nullopt);
    //! AddWalletDescriptor's steps, inside its grouped writes.
    util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>>
    AddWalletDescriptorWrites(WalletDescriptor& desc, const FlatSigningProvider& signing_provider,
                              const std::string& label, bool internal) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Drops the cached amounts of every wallet transaction.
    void InvalidateAllTxCaches() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The private key of the first descriptor manager that holds it.
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    std::optional<CExtKey> ExtKeyForXpub(const ExtPubKey& xpub) const;
    enum class HDKeyFilter { ACTIVE_ONLY = 0, ALL_MANAGERS = 1, UNUSED_ONLY = 2 };
    using HDPubKeyMap = std::map<ExtPubKey, std::set<DescriptorScriptPubKeyMan*>>;
    //! The extended public keys of the managers' descriptors.
    HDPubKeyMap GetHDPubKeys(HDKeyFilter filter) const;

    // ---- Addresses and signing (see signing.cpp) -------------------------
    //! A new receiving address of the type, stored with the label.
    util::Result<CTxDestination> NewReceiveDestination(OutputType type, const std::string& label);
    //! A change address, reserved and kept.
    util::Result<CTxDestination> NewChangeDestination(OutputType type);
    /** The change type of a transaction paying `recipients`: the given one,
     *  else one that matches a recipient and has an active change manager. */
    OutputType ChooseChangeType(const std::optional<OutputType>& change_type,
                                const std::vector<CTxDestination>& recipients) const;
    /** Signs with the wallet's own coins; false without signing when an
     *  input spends an output the wallet does not know. The caller holds the
     *  wallet lock. */
    bool SignWalletInputs(CMutableTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! True when some manager reports the transaction completely signed.
    bool SignInputsWithManagers(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                std::map<int, bilingual_str>& input_errors) const;
    /** Fills inputs from the wallet, lets every manager fill and sign, and
     *  tells whether every input is final and valid. */
    std::optional<common::PSBTError> CompletePsbt(PartiallySignedTransaction& psbt,
                                                  const common::PSBTFillOptions& options, bool& complete,
                                                  size_t* n_signed = nullptr) const;
    SigningOutcome SignMessageWithKeyHash(const std::string& message, const PKHash& pkhash,
                                          std::string& signature) const;
    util::Result<void> ShowAddressOnSigner(const CTxDestination& dest) const;

    // ---- Address book (see addressbook.cpp) ------------------------------
    bool StoreAddressBookEntry(const CTxDestination& dest, const std::string& label,
                               const std::optional<AddressPurpose>& purpose);
    bool StoreAddressBookEntryWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                                     const std::optional<AddressPurpose>& purpose);
    bool DelAddressBook(const CTxDestination& dest);
    bool DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest);
    using ListAddrBookFunc =
        std::function<void(const CTxDestination& dest, const std::string& label, bool is_change,
                           const std::optional<AddressPurpose>& purpose)>;
    void VisitAddressBook(const ListAddrBookFunc& func) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    const AddressBookEntry* LookupAddressBookEntry(const CTxDestination& dest,
                                                   bool allow_change = false) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::vector<CTxDestination> ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::set<std::string> ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsScriptMarkedUsed(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsAddressPreviouslySpent(const CTxDestination& dest) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool SetAddressPreviouslySpent(WalletBatch& batch, const CTxDestination& dest, bool used) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void LoadAddressPreviouslySpent(const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                  const std::string& request) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                   const std::string& request) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::vector<std::string> GetAddressReceiveRequests() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void InvalidateCachesForDestinations(const std::set<CTxDestination>& destinations) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // ---- Locked coins (the caller holds the wallet lock) -----------------
    bool AddLockedCoin(const COutPoint& output, bool persist) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void LoadLockedCoin(const COutPoint& output, bool persistent) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool ReleaseLockedCoin(const COutPoint& output) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool ReleaseAllLockedCoins() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsCoinLocked(const COutPoint& output) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Releases the lock of every locked coin that one of the wallet's
     *  transactions spends, its stored record too: a spend releases the lock
     *  of its coin, and a file may still hold one whose release it lost.
     *  Whether every record was erased. */
    bool ReleaseLocksOfSpentCoins() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void CollectLockedCoins(std::vector<COutPoint>& out) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // ---- Coins held for a payment being made (see payment_holds.cpp) -----
    /** Keeps the outpoints from every automatic choice of coins until they
     *  are released: a payment whose coins were chosen holds them until it
     *  is committed or given up, so that no other payment of the wallet
     *  takes them in between. Not a lock: never listed, stored or released
     *  by the coin lock commands. Holds of one outpoint count up. */
    void HoldCoinsForPayment(const std::vector<COutPoint>& outpoints)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void ReleaseCoinsHeldForPayment(const std::vector<COutPoint>& outpoints)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsCoinHeldForPayment(const COutPoint& output) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // ---- Encryption (see encryption.cpp) ---------------------------------
    //! TryEncryptWallet without its texts: true when it succeeded.
    bool EncryptWallet(const SecureString& passphrase);
    /** Encrypts the wallet; the error says what failed, the file and the
     *  cause, and whether the wallet is encrypted. A step that fails before
     *  the encrypted keys are committed leaves the wallet as it was, in the
     *  file and in memory (plain keys, no master key), unless the
     *  transaction could not be ended: the wallet is then out of use. A
     *  step that fails after leaves it encrypted and locked. `warning` is
     *  set when only the rewrite of the file failed (the encryption
     *  succeeded). */
    util::Result<void> TryEncryptWallet(const SecureString& passphrase,
                                        std::optional<bilingual_str>& warning);
    bool UnlockWithPassphrase(const SecureString& passphrase);
    bool Unlock(const CKeyingMaterial& master_key);
    bool LockWallet();
    //! TryReplacePassphrase without its texts: true when it succeeded.
    bool ReplacePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase);
    /** Changes the passphrase: false when `old_passphrase` opens no master
     *  key. An error when the new record could not be stored: if the file
     *  is as it was, the old passphrase stays in force; if what the file
     *  holds is not known (a failed commit), the wallet is out of use. */
    util::Result<bool> TryReplacePassphrase(const SecureString& old_passphrase,
                                            const SecureString& new_passphrase);
    bool BackupWalletTo(const std::string& dest) const;
    /** Writes the last processed block (WriteBestBlock, under the wallet
     *  lock) before a backup's destination is judged: the first write after
     *  a load makes the database's journal beside its file, so that the
     *  write the copy makes later changes no entry of that folder. */
    void WriteBestBlockBeforeBackup() const;
    /** The same, into the file `name` of the held `folder`; the error (also
     *  logged) tells why the copy was not written. */
    util::Result<void> BackupWalletInto(const compat::HeldFolder& folder, const std::string& name,
                                        const BackupEntryCheck& came_back = {}) const;
    /** A wallet whose encryption or passphrase change failed with its file
     *  left in a state not known (the transaction could not be ended, or
     *  memory not put back); it refuses every operation until reloaded. */
    bool IsOutOfUse() const { return m_out_of_use != OutOfUse::No; }
    //! The refusal of a wallet out of use: what happened (the encryption or
    //! the passphrase change) and the way out.
    bilingual_str OutOfUseError() const;
    //! Throws std::runtime_error with OutOfUseError when out of use.
    void CheckInUse() const;

    // ---- Registry, loading and rescans (see context.cpp, create.cpp, ------
    // ---- load.cpp and rescan.cpp) ----------------------------------------
    /** Ends the chain notifications: disconnects the handler, waits until
     *  the queued notifications were delivered and drops it; nothing
     *  without one. The caller must not hold the wallet lock. */
    void StopChainNotifications();
    //! Ends the wallet's hold on blocks against pruning (at the unload).
    void ReleaseBlocksHold() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /** The passphrase a new wallet is encrypted with while it is made;
     *  `failed` tells the caller that the encryption was what failed. */
    struct NewWalletPassphrase
    {
        const SecureString& text;
        bool failed{false};
        //! Where the failure was the file's: WriteFailureNote's words.
        std::string failure;
    };
    /** A new wallet over a fresh database: the "version" record, the
     *  creation flags, the default managers (encrypted ones when
     *  `passphrase` is given), the tip as its best block, all committed
     *  in one transaction, then the chain attachment when the context has
     *  a chain. Null with `error` set on failure (the wallet is released).
     *  With `pools_ahead`, the default managers come from its seed and its
     *  windows. */
    static std::shared_ptr<CWallet> CreateFresh(WalletContext& context, const std::string& name,
                                                std::unique_ptr<WalletDatabase> database,
                                                uint64_t creation_flags, NewWalletPassphrase* passphrase,
                                                bilingual_str& error, std::vector<bilingual_str>& warnings,
                                                DefaultPoolsAhead* pools_ahead = nullptr);
    /** A wallet over an existing database: its records read, then attached
     *  when the context has a chain. Null with `error` set on failure.
     *  `windows`, when given, are the key windows read ahead from the same
     *  file and being expanded (see PopulateWalletFromDB). */
    static std::shared_ptr<CWallet> OpenExisting(WalletContext& context, const std::string& name,
                                                 std::unique_ptr<WalletDatabase> database,
                                                 bilingual_str& error, std::vector<bilingual_str>& warnings,
                                                 WindowsAhead* windows = nullptr);
    /** Reads every record into this wallet, which holds no manager and no
     *  flag yet; the result with its message in `error` or `warnings`.
     *  Takes the wallet lock. `windows`, when given, are the key windows
     *  read ahead from this wallet's file earlier, taken by the managers
     *  instead of reading their own; a window is used only where the
     *  record as loaded matches the one it was read from. */
    DBErrors PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings,
                                  WindowsAhead* windows = nullptr);

    //! How one scan over the chain ended.
    struct ScanResult
    {
        enum class Outcome { Complete = 0, Failure = 1, Stopped = 2 };
        Outcome outcome{Outcome::Complete};
        //! The last block scanned successfully, and its height.
        uint256 scanned_block;
        std::optional<int> scanned_height;
        //! The last block whose scan failed.
        uint256 failed_block;
        //! The lowest and highest heights of the blocks the scan found
        //! without data (pruned, or not downloaded yet).
        std::optional<int> first_missing_height;
        std::optional<int> last_missing_height;
        //! Of those, the lowest and highest whose data was stored once and
        //! pruned since (the others are not downloaded yet), and how many
        //! blocks without data it found, and how many of them were pruned.
        std::optional<int> first_pruned_height;
        std::optional<int> last_pruned_height;
        int missing_blocks{0};
        int pruned_blocks{0};
        //! The block a stopped scan (outcome Stopped) stopped at, unscanned.
        std::optional<int> stopped_height;
    };
    /** Attaches the wallet to the chain: the cross-chain check, the
     *  notification subscription, then a rescan of what the wallet missed
     *  (from height 0 when `rescan_required`), all under the wallet lock.
     *  False with `error` set when it cannot be attached; the subscription
     *  then stays for the caller to stop. */
    static bool ConnectToChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain,
                               bool rescan_required, bilingual_str& error,
                               std::vector<bilingual_str>& warnings);
    /** Gives back the block states of m_states_awaiting_block whose blocks
     *  are now in the active chain at or below the last processed block, as
     *  those blocks would have had the wallet been told of them; the others
     *  stay unconfirmed until their blocks are connected. Transactions the
     *  load left confirmed (or conflicted) in a block that has since left
     *  the active chain, or lies above the last processed block, are handled
     *  as that block's disconnection would have handled them. */
    void ConfirmBlocksReachedSinceLoad() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Scans the active chain from the block on for the wallet's
     *  transactions, up to `max_height` or, without one, to the wallet's
     *  last processed block and then the mempool. The reserver must hold
     *  the wallet's rescan; takes the wallet lock per block. */
    ScanResult ScanForWalletTransactions(const uint256& start_block, int start_height,
                                         std::optional<int> max_height, const WalletRescanReserver& reserver,
                                         bool save_progress);
    /** Scans from the first block within the allowed block-time error of
     *  `start_time` (seconds), saving its progress; the earliest time from
     *  which the scan succeeded. The scan's result goes to `scan` when
     *  given (left as it is when there was no block to scan). */
    int64_t RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver,
                           ScanResult* scan = nullptr);

    // ---- Members ---------------------------------------------------------
private:
    CKeyingMaterial m_unlocked_master_key GUARDED_BY(m_wallet_mutex);

public:
    //! Orders the changes of the scan flags below: a reservation taken or
    //! ended, an abort asked for, a scan of the node's own begun or ended
    //! under a command's reservation, a catch-up left due.
    Mutex m_scan_flags_mutex;
    std::atomic<bool> m_abort_rescan{false};
    std::atomic<bool> m_scanning{false};
    //! Whether the scan running now is the node's own: under its own
    //! reservation (see WalletRescanReserver::byNode), or the catch-up a
    //! command runs as its first step. abortrescan does not stop it.
    std::atomic<bool> m_scan_by_node{false};
    //! The node's catch-up is on the scheduler, not run yet.
    std::atomic<bool> m_node_catch_up_queued{false};
    //! The node's catch-up found the rescan held by another scan: it runs
    //! when that scan's reservation ends.
    std::atomic<bool> m_node_catch_up_pending{false};
    std::function<void()> m_catch_up_runner GUARDED_BY(m_scan_flags_mutex);
    bool m_catch_ups_ended GUARDED_BY(m_scan_flags_mutex){false};
    std::atomic<bool> m_unlocked_for_scan{false};
    std::atomic<MockableSteadyClock::time_point> m_scan_start_time{};
    std::atomic<double> m_scan_progress{0};
    NodeClock::time_point m_next_resubmit_time;
    //! Until the offers after the chain caught up are done (ResubmitOnceCaughtUp).
    std::atomic<bool> m_resubmit_after_catch_up{true};
    //! The tip of the last offer after the catch-up; one offer per tip.
    uint256 m_catch_up_offer_tip GUARDED_BY(m_wallet_mutex);
    bool m_broadcast_transactions{false};

private:
    std::atomic<int64_t> m_last_tip_time{0};
    std::atomic<int64_t> m_birth_time{std::numeric_limits<int64_t>::max()};

public:
    StableHashMultiMap<COutPoint, Txid, StoredHashSipHasher> m_tx_spends GUARDED_BY(m_wallet_mutex);
    //! Over m_tx_spends, to which AddSpend is the only way in.
    KeptSpendFilter m_spends_filter GUARDED_BY(m_wallet_mutex);

private:
    std::atomic<uint64_t> m_wallet_flags{0};
    interfaces::Chain* m_chain;
    std::string m_name;
    std::unique_ptr<WalletDatabase> m_database;
    uint256 m_last_block_processed;
    int m_last_block_processed_height{-1};
    //! Set when ConnectToChain did not complete: the notifications it
    //! registered change nothing, as the wallet is not loaded.
    std::atomic<bool> m_attach_refused{false};
    //! The blocks that may hold transactions the wallet lacks (see UnscannedFromHeight).
    struct UnscannedBlocks
    {
        int from_height;
        //! The block whose locator stands for the best block meanwhile: the
        //! one before the first unscanned block (at height 0, that block).
        uint256 anchor;
        int anchor_height;
        //! Kept because a scan could not read blocks behind a snapshot's
        //! base: scanned once every block from the first on has data.
        bool awaiting_data{false};
        //! The wallet scans these blocks itself while loaded (the catch-up's,
        //! or those awaiting data): pruning keeps them until it has (see
        //! SyncBlocksHold). A record for the next load holds nothing.
        bool held{false};
    };
    std::optional<UnscannedBlocks> m_unscanned GUARDED_BY(m_wallet_mutex);
    //! The height from which the node keeps blocks from pruning for this
    //! wallet; empty when it keeps none.
    std::optional<int> m_blocks_held_from GUARDED_BY(m_wallet_mutex);
    //! While the load's rescan runs, the height it started from: its blocks
    //! stay held whatever becomes of the record meanwhile.
    std::optional<int> m_load_scan_from GUARDED_BY(m_wallet_mutex);
    //! The name the wallet's hold on blocks has among the node's prune holders.
    std::string BlocksHolderName() const;
    //! Keeps the blocks from `height` on from pruning, the lower of it and a
    //! hold already there.
    void HoldBlocksFrom(int height) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Makes the hold follow the record: from its first block when it is
    //! held, none otherwise; and from the start of a load's rescan running.
    void SyncBlocksHold() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! After a scan of its own ended: a record it left for a later scan is
    //! held only while it awaits data (scanned when that comes), and the
    //! hold follows.
    void EndOwnScanHold() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The position at which blockConnected last logged a block it did not take.
    uint256 m_passed_blocks_logged_at GUARDED_BY(m_wallet_mutex);
    //! Whether `block` is above the last processed block without following
    //! it, past blocks the wallet's birth time does not rule out.
    bool PassesUnprocessedBlocks(const interfaces::BlockInfo& block) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The record for the blocks from `block` (at `height`) on.
    UnscannedBlocks UnscannedFrom(const uint256& block, int height) const;
    /** After the records of block `block` (at `height`) failed to be
     *  written: the best block stays before it, in memory as in the file,
     *  so that the next load scans it again. */
    void KeepBestBlockBefore(const uint256& block, int height) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Records the blocks from `block` (at `height`) on as unscanned and
     *  writes the best block before them (see MarkUnscannedFromTime); with
     *  `held`, the record is held (see UnscannedBlocks::held). */
    bool MarkUnscannedFrom(const uint256& block, int height, bool held = false)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Gives `record`, which is to replace the unscanned record, what that
    //! one is kept for, when there is one: the data its blocks await and
    //! their hold.
    void CarryRecordPurpose(UnscannedBlocks& record) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Whether the blocks the scan could not read come with a snapshot's
    //! background validation: none of them was pruned (each is one behind
    //! the base not downloaded yet), and it is still running or the node's
    //! catch-up that reads them after its end is still coming.
    bool UnreadBlocksToCome(const ScanResult& result) const;
    //! Whether the data the unscanned record (which must be set) awaits may
    //! still come: while the snapshot's history is being validated, or the
    //! node's catch-up after its end is still to be queued, queued, or waits
    //! for the scan holding the wallet.
    bool RecordDataMayCome() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Moves the unscanned record (which must be set) past `block` (at
    //! `height`), which a scan covered.
    void MoveUnscannedPast(const uint256& block, int height) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Logs that the wallet may lack transactions from the first block of
     *  the unscanned record (which must be set) on, and what its next load does: rescans them, or (blocks it
     *  needs were pruned, by the node's prune height or as a scan found up
     *  to `last_pruned_height`) is refused until a -reindex. */
    void LogUnscannedKept(std::optional<int> last_pruned_height = std::nullopt) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** When `target` (at `target_height`, active) descends from the
     *  wallet's position above it, and the blocks in between have data:
     *  marks those the wallet's birth time does not rule out unscanned and
     *  moves the position to the target. The first of them
     *  to scan; a height past the target when there is none (the position
     *  moved and was written). Empty when nothing moved. */
    std::optional<std::pair<uint256, int>> TakePassedBlocks(const uint256& target, int target_height)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! TakePassedBlocks, then the scan of the blocks it took (up to
    //! `max_height`, or the position and the mempool); true when the position moved.
    bool CatchUpTo(const uint256& target, int target_height, std::optional<int> max_height,
                   const WalletRescanReserver& reserver);
    //! Scans the blocks recorded as unscanned for lack of their data (see
    //! UnscannedBlocks::awaiting_data) up to the position, once every one of
    //! them has data; true when it scanned.
    bool ScanBlocksNowWithData(const WalletRescanReserver& reserver);
    //! In a block's notice: catches up to the block's parent when the block passes the position.
    bool CatchUpBefore(const interfaces::BlockInfo& block) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The first active block within the allowed block-time error of `start_time`, and its height.
    std::optional<std::pair<uint256, int>> FirstBlockFromTime(int64_t start_time) const;
    /** A scan from `start_height` saves its progress at `block` (at
     *  `height`), its locator given: the best block becomes that block,
     *  unless blocks are recorded as unscanned, whose record moves past the
     *  ones this scan covered and is written instead; with `read_all`
     *  false (a block this scan could not read) the record stays. */
    void SaveScanProgress(int start_height, const uint256& block, int height, const CBlockLocator& locator,
                          bool read_all) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** After a scan from `start_height`: records the blocks from `stop_block`
     *  (at `stop_height`) on as unscanned when a shutdown stopped it, moves a
     *  record the scan began at or below up to there when anything stopped
     *  it, and writes the best block at once; otherwise keeps the record
     *  from the first block a failed scan could not read at or above it
     *  (see KeepUnreadRecord), else drops it when the scan went from at
     *  most its first block to the last processed block, or moves it past
     *  the last block a complete scan reached. */
    void NoteScanEnd(int start_height, const ScanResult& result, bool stopped_by_shutdown,
                     const uint256& stop_block, int stop_height);
    //! The first block a stopped scan did not read: the lowest it found
    //! without data below `stop_block` (at `stop_height`), else that block.
    std::pair<uint256, int> FirstUnreadBlock(const ScanResult& result, const uint256& stop_block,
                                             int stop_height) const;
    /** After a failed scan from at most the record's first block (the
     *  record must be set) that could not read blocks at or above it: keeps
     *  the record, from the first block it could not read there, for the
     *  next load (neither awaiting data nor held), logs so and writes the
     *  best block; whether it did. False when every block it could not read
     *  lies below the record, or the scan did not fail. */
    bool KeepUnreadRecord(const ScanResult& result) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! NoteScanEnd's change of the record, under the wallet lock.
    void NoteScanEndRecord(int start_height, const ScanResult& result, bool stopped_by_shutdown,
                           const uint256& stop_block, int stop_height)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    uint64_t m_balance_generation GUARDED_BY(m_wallet_mutex){0};

public:
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers;
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers;
    /** The managers that reported a script, in the order they did, as often
     *  as they did. Nearly every script has one (rarely two), kept inside
     *  the entry so an ownership test reads no other memory to reach it. */
    using ScriptManagers = prevector<2, ScriptPubKeyMan*>;
    StableHashMap<CScript, ScriptManagers, SaltedScriptHasher> m_script_to_managers;
    StableHashMap<COutPoint, WalletOutput, StoredHashSipHasher> m_wallet_outputs GUARDED_BY(m_wallet_mutex);

    mutable RecursiveMutex m_wallet_mutex;
    //! Balances computed at the current generation (see MarkBalancesDirty).
    mutable BalanceCache m_balance_cache GUARDED_BY(m_wallet_mutex);
    //! The wallet's outputs sorted for balances computed change by change.
    mutable SettledBalanceIndex m_balance_index GUARDED_BY(m_wallet_mutex);

    std::map<unsigned int, CMasterKey> m_master_keys;
    unsigned int m_master_key_max_id{0};
    StableHashMap<Txid, CWalletTx, StoredHashSipHasher> mapWallet GUARDED_BY(m_wallet_mutex);
    CWalletTx::OrderMap m_tx_by_order GUARDED_BY(m_wallet_mutex);
    //! What a load keeps aside while it defers its order entries.
    struct DeferredLoad
    {
        std::vector<std::pair<int64_t, CWalletTx*>> order_entries;
        /** False only while no transaction of mapWallet is block-conflicted:
         *  then no input's parent can be, and the lookups are skipped. A
         *  load changes states only through LoadWalletTx, which sets it. */
        bool any_block_conflicted{false};
        //! The chain's answer per block, for the block states refreshed.
        BlockAnswers block_answers;
    };
    std::optional<DeferredLoad> m_deferred_load GUARDED_BY(m_wallet_mutex);
    /** Coinbases that LoadWalletTx found confirmed in a block the active
     *  chain has not reached: the node is behind the wallet (it restarted
     *  without the blocks it had connected since it last wrote its chain
     *  state) and the block may still come. The load's coinbase pass leaves
     *  them unabandoned, so that their spenders keep counting, and empties
     *  the set. */
    std::set<Txid> m_coinbases_awaiting_block GUARDED_BY(m_wallet_mutex);
    /** The stored block states that LoadWalletTx set aside as inactive
     *  because the active chain had not reached their blocks. The node may
     *  connect those blocks before the wallet is attached to the chain and
     *  told of them: the attach confirms again the ones its position has
     *  reached by then (ConfirmBlocksReachedSinceLoad), and empties the map. */
    struct AwaitedBlockState
    {
        TxState state;
        //! The variant the record held confirmed.
        CTransactionRef tx;
    };
    std::map<Txid, AwaitedBlockState> m_states_awaiting_block GUARDED_BY(m_wallet_mutex);
    /** Transactions that the wallet abandoned itself because a coinbase
     *  they are, or spend from, left the active chain (a disconnected
     *  block, or the load's coinbase pass), each with its record in the
     *  file. The abandonment of a coinbase that comes back is taken back:
     *  these are the ones it covers. Never holds one the user abandoned,
     *  nor one whose take-back was refused (m_takeback_refused). */
    std::set<Txid> m_abandoned_with_coinbase GUARDED_BY(m_wallet_mutex);
    /** Transactions the wallet abandoned with a coinbase whose take-back
     *  was refused because another wallet transaction spends their coin, and
     *  what spends from them, each with its record in the file. The refusal
     *  is final: no later return, rescan, import or load takes them back.
     *  They stay the wallet's abandonment, not the user's: a later one of
     *  them still keeps an earlier payment from the same coin abandoned. A
     *  mark goes when the user abandons its transaction, or when that is
     *  confirmed, in the mempool, made anew or removed. */
    std::set<Txid> m_takeback_refused GUARDED_BY(m_wallet_mutex);
    /** Transactions that were abandoned (by the user, or by the wallet with
     *  a coinbase) when a block came to conflict them, each with its record
     *  in the file. The conflict hides the abandonment only while it
     *  stands: when the conflicting block leaves the active chain (a
     *  disconnect, or a load that finds it outside), these are abandoned
     *  again, as they were, instead of waiting to be offered to the mempool
     *  anew. A mark goes when its transaction is abandoned again,
     *  confirmed, in the mempool, made anew or removed. */
    std::set<Txid> m_abandoned_before_conflict GUARDED_BY(m_wallet_mutex);
    int64_t m_next_order_pos GUARDED_BY(m_wallet_mutex){0};
    //! The open grouped writes' record of memory before them, told of the
    //! changes it cannot read back itself; null while none is open.
    WalletMemoryCheckpoint* m_memory_checkpoint GUARDED_BY(m_wallet_mutex){nullptr};
    std::map<CTxDestination, AddressBookEntry> m_address_book GUARDED_BY(m_wallet_mutex);
    std::map<COutPoint, bool> m_locked_outpoints GUARDED_BY(m_wallet_mutex);
    //! The coins held for payments being made, with the number of holds of each.
    std::map<COutPoint, unsigned int> m_coins_held_for_payment GUARDED_BY(m_wallet_mutex);
    std::unique_ptr<interfaces::Handler> m_notifications_handler;
    int64_t m_unlocked_until GUARDED_BY(m_wallet_mutex){0};
    Mutex m_relock_timer_mutex;
    mutable RecursiveMutex m_key_state_mutex;

    unsigned int m_tx_confirm_target{6};
    bool m_spend_zero_conf_change{true};
    bool m_wallet_rbf{true};
    bool m_allow_fallback_fee{true};
    CFeeRate m_min_tx_fee{1000};
    CFeeRate m_fallback_fee{0};
    CFeeRate m_discard_fee{10000};
    CFeeRate m_consolidate_fee_rate{10000};
    CAmount m_max_aps_fee{0};
    OutputType m_address_type{OutputType::BECH32};
    std::optional<OutputType> m_change_type;
    CAmount m_max_tx_fee{10000000};
    int64_t m_keypool_size{1000};
    std::string m_wallet_notify_command;

private:
    //! What left the wallet out of use (see IsOutOfUse).
    enum class OutOfUse { No, Encryption, PassphraseChange };
    //! Set when an encryption or a passphrase change failed half way.
    std::atomic<OutOfUse> m_out_of_use{OutOfUse::No};
    //! NodeHeldConflictOf for `tx` and its unconfirmed wallet parents.
    std::optional<std::string> NodeHeldConflictOfInputs(const CTransaction& tx,
                                                        const std::optional<Txid>& replaces_txid,
                                                        std::set<Txid>& visited, int depth) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Whether the node's active chain holds `parent` in a block.
    bool ParentInNodeChain(const CWalletTx& parent) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** SubmitWalletTx without the check for a payment the user replaced:
     *  for the payment being committed, the latest for its coins, which
     *  evicts no more than `evictable` from the mempool. */
    bool HandToNode(CWalletTx& wtx, std::string& error, node::BroadcastMethod method,
                    const node::Evictable& evictable = node::Evictable::Any())
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** IsHeldBack and IsReplacedByUser: the walk up from `wtx` through its
     *  unconfirmed wallet parents, through those the mempool holds too
     *  when `through_mempool`. */
    bool ReplacedThroughParents(const CWalletTx& wtx, bool through_mempool) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether `wtx` is one the wallet offers to the node again: waiting
     *  or in the mempool, not a payment the user replaced, and kept out of
     *  the mempool, if at all, only by payments the user replaced (the
     *  mempool weighs it against them, as for any replacement). */
    bool IsToOffer(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Offers the transactions the return of a coinbase took back, and
     *  the replacements a resubmission found refused until a later block
     *  (m_taken_back_to_offer), to the node, once the block is written. */
    void OfferTakenBack() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Puts `txid` on the transactions OfferTakenBack offers at the next blocks, once.
    void OfferAtLaterBlocks(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Whether `wtx` spends a coinbase of the wallet not yet old enough to spend.
    bool SpendsImmatureCoinbase(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Replacements of payments the user replaced, taken back with a
    //! returned coinbase or refused for now by the node, not yet offered.
    std::vector<Txid> m_taken_back_to_offer GUARDED_BY(m_wallet_mutex);

public:
    kzqsignals::signal<void()> NotifyUnload;
    kzqsignals::signal<void(const CTxDestination& dest, const std::string& label, bool is_mine,
                            AddressPurpose purpose, ChangeType status)>
        NotifyAddressBookChanged;
    kzqsignals::signal<void(const Txid& txid, ChangeType status)> NotifyTransactionChanged;
    kzqsignals::signal<void(const std::string& title, int progress)> NotifyScanProgress;
    kzqsignals::signal<void()> NotifyCanProvideAddressesChanged;
    kzqsignals::signal<void(CWallet* wallet)> NotifyStatusChanged;

private:
    /** Starts the -walletnotify command for the transaction on a detached
     *  thread of its own (inside grouped writes, once they are committed);
     *  a thread that cannot be had is only logged. */
    void StartWalletNotify(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The wallet's side of the flag write; `what` names the operation in
     *  the error text. */
    void WriteFlagsOrThrow(WalletBatch& batch, const char* what) const;
    /** Steps of TryEncryptWallet under both locks, from the new master key on. */
    util::Result<void> EncryptWithNewMasterKey(const SecureString& passphrase,
                                               const CKeyingMaterial& master_key, const CMasterKey& record,
                                               std::optional<bilingual_str>& warning)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The steps after the encrypted keys are committed: the unlock test,
     *  the fresh seed and the rewrite of the file. */
    util::Result<void> FinishEncryption(const SecureString& passphrase, bool had_managers,
                                        std::optional<bilingual_str>& warning)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The cause of a failed write of the encryption: `err` (errno after
     *  it) when a storage error, else the database's last write failure. */
    std::string EncryptionWriteCause(int err) const;
    /** Stores the master key record `id` as one transaction; an error says
     *  whether the file is unchanged or its state unknown (then the wallet
     *  goes out of use). */
    util::Result<void> StoreRenewedMasterKey(unsigned int id, const CMasterKey& renewed)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_WALLET_H
