// The common part of every optional index: its key-value database with the
// best-block locator, the background thread that catches the index up with
// the chain, the hand-over to block notifications, rewinding on
// reorganisations, commits that never run ahead of the chainstate on disk,
// prune locks and the summary that the index-information command reports.
//
// A subclass says what it stores per block (CustomAppend/CustomRemove),
// what it writes at a commit (CustomCommit), what it checks at start
// (CustomInit), which block data it needs (IndexOptions), whether it works
// on a pruned node (AllowPrune) and which database it uses (GetIndexDB).
#ifndef ZARNOCK_NODE_INDEX_BASE_H
#define ZARNOCK_NODE_INDEX_BASE_H

#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <node/interfaces/block_info.h>
#include <node/interfaces/chain.h>
#include <node/kernel/chainstate_role.h>
#include <node/kernel/signals.h>
#include <node/kvstore/dbwrapper.h>
#include <util/files/fs.h>
#include <util/threads/threadinterrupt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CBlock;
class CBlockIndex;
class Chainstate;

/** What an index reports about its progress. */
struct IndexSyncSummary
{
    std::string name;
    bool synced{false};
    int32_t best_block_height{0};
    uint256 best_block_hash;
};

/** Which block data the index base reads for the subclass. */
struct IndexDataOptions
{
    //! AppendBlock reads the block's undo data for CustomAppend.
    bool append_undo_data{false};
    //! Rewind reads the block for CustomRemove.
    bool remove_block_data{false};
    //! Rewind reads the undo data (above height 0) for CustomRemove.
    bool remove_undo_data{false};
};

/** What a lookup in an index knows of the index before it reads: whether
 *  the index was synced with the chain it follows, and which set-up of the
 *  index the lookup reads (an index moved to another chainstate is set up
 *  again). Taken by BaseIndex::StartLookup. */
struct IndexLookupStart
{
    bool ready{false};
    uint64_t setup{0};
};

/** Why a lookup in an index found nothing (BaseIndex::ExplainMiss). */
struct IndexMiss
{
    //! The index has not reached the entry, or was set up again while the
    //! lookup ran: no damage, the entry comes with waiting.
    bool still_indexing{false};
    //! While the index waits for the background validation of a loaded
    //! UTXO snapshot before it reaches the entry: why (see
    //! BaseIndex::BackgroundValidationWait); empty otherwise.
    std::string background_wait;
};

/** The version field written in front of a stored locator; ignored on read. */
inline constexpr int32_t INDEX_LOCATOR_VERSION{70016};

/** The byte form of a best-block locator in an index database: a signed
 *  32-bit version, then the hashes with their CompactSize count. */
struct StoredLocator
{
    int32_t version{INDEX_LOCATOR_VERSION};
    std::vector<uint256> hashes;

    SERIALIZE_FIELDS(StoredLocator, obj) { SER_FIELDS(obj.version, obj.hashes); }
};

/** The key of the default locator record. */
inline constexpr uint8_t DB_BEST_BLOCK{'B'};

class ArgsManager;
struct bilingual_str;

/** The ways out of a damaged index: a rebuild of everything with -reindex,
 *  or of this index alone by removing `folder` (left out when empty). */
std::string IndexRebuildWaysOut(const fs::path& folder);

/** "The <index> <failure>: <detail>. " and the ways out: the one text of an
 *  index whose stored state cannot be used, at start-up ("cannot be
 *  started") as for a lookup or a write met later. */
std::string DamagedIndexText(const std::string& index_name, const std::string& failure,
                             const fs::path& folder, const std::string& detail);

/** "its database is damaged (<the store's failure>)"; when the store
 *  refused a file in its folder that the node did not make, "its folder
 *  holds a file the node did not make: <the store's text>", and when the
 *  disk failed a read, write or sync of a file, "the disk reported an error
 *  in its database (<the store's text>). Start the node again once ...",
 *  which give their own way out (DamagedIndexText then adds no rebuild). */
std::string DamagedDatabaseDetail(const dbwrapper_error& error);

/** The start-up refusal for an index whose stored state cannot be used:
 *  names the index, what is wrong (`detail`) and the two ways out, a
 *  rebuild of everything with -reindex or of this index alone by removing
 *  `folder` (left out when empty). */
bilingual_str DamagedIndexError(const std::string& index_name, const fs::path& folder,
                                const std::string& detail);

/** The start-up refusal for an index whose committed best block the node
 *  does not know: "best block of <index> not found. Please rebuild the
 *  index." and the same two ways out; while the block index is being
 *  rebuilt from the block files (`block_index_rebuilding`: a -reindex that
 *  stopped before it finished), that rebuild first, with -reindex alone. */
bilingual_str UnknownBestBlockError(const std::string& index_name, const fs::path& folder,
                                    bool block_index_rebuilding);

/** The directory under which every index keeps its files: "indexes" in the
 *  network data directory (of the process's options when none are given). */
fs::path IndexesDirectory(const ArgsManager& args);
fs::path IndexesDirectory();

class BaseIndex : public CValidationInterface
{
public:
    /** The database of an index: a key-value store with the best-block
     *  locator. Opened with a table-file size of 32 MiB and the node's
     *  database options. */
    class DB : public CDBWrapper
    {
    public:
        DB(const fs::path& path, size_t n_cache_size, bool f_memory = false, bool f_wipe = false,
           bool f_obfuscate = false, bool f_bloom = false);
        virtual ~DB() = default;

        /** The stored locator; empty when there is none or it does not
         *  decode. A store failure throws dbwrapper_error. */
        virtual CBlockLocator ReadLocator() const;
        /** Adds the locator record to `batch`. */
        virtual void WriteLocator(CDBBatch& batch, const CBlockLocator& locator);
    };

    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name, std::string thread_name);
    /** Interrupts and stops the index. Subclasses that own their database
     *  must stop the index in their own destructor first, so that no
     *  notification reaches a half-destroyed object. */
    virtual ~BaseIndex();
    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    /** Picks the chainstate to index, registers for notifications, reads the
     *  locator and calls CustomInit. False (the init error reported) when
     *  the best block is unknown, CustomInit fails or the database cannot
     *  be read. Takes cs_main. */
    bool Initialize();

    /** Starts the sync thread. Throws std::logic_error "Error: Cannot start
     *  a non-initialized index" before a successful Initialize. */
    bool StartBackgroundSync();

    /** Asks the sync thread to stop at its next step. */
    void Interrupt();

    /** Unregisters from the validation signals, waits for a notification
     *  that is being delivered to the index to return, then joins the sync
     *  thread. Once it returns no notification reaches the index any more,
     *  so the index can be destroyed. Must not be called with cs_main. */
    void Stop();

    /** False while not synced; otherwise true once every notification up to
     *  the current tip has been handled. Must not be called with cs_main. */
    bool BlockUntilSyncedToCurrentChain() const;

    IndexSyncSummary GetSyncSummary() const;

    /** While the index follows the background validation of a loaded UTXO
     *  snapshot (it holds only blocks that validation has checked, and the
     *  blocks above them once it has ended): why the index has not reached
     *  the blocks above its best one, and that it takes waiting, not a
     *  rebuild. Empty when the index follows the current chainstate. Takes
     *  cs_main. */
    std::string BackgroundValidationWait() const;

    /** Taken before a lookup: the set-up the lookup reads, then whether the
     *  index is synced (BlockUntilSyncedToCurrentChain). Must not be called
     *  with cs_main. */
    IndexLookupStart StartLookup() const;

    /** Why a lookup begun at `start` found no entry for the block at
     *  `height` (nullopt when the block is not known, as for a transaction):
     *  the wait for a background validation when the index has not reached
     *  that height because of it; still indexing when the index was not
     *  synced at the start or was set up again since (only a set-up makes a
     *  synced index unsynced, and what the lookup read then belongs to
     *  neither set-up); else neither, and the entry should have been there.
     *  Takes cs_main. */
    IndexMiss ExplainMiss(const IndexLookupStart& start, std::optional<int> height) const;

    /** The block data this index needs; start-up reads append_undo_data. */
    virtual IndexDataOptions IndexOptions() const { return {}; }

    const std::string& GetName() const { return m_name; }

    /** The folder that holds everything this index stores; removing it
     *  makes the next start rebuild the index alone. Empty when the index
     *  keeps no files of its own. */
    virtual fs::path GetFolder() const { return {}; }

protected:
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex) override;
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override;

    virtual bool AllowPrune() const = 0;
    virtual bool CustomInit(const std::optional<interfaces::BlockRef>&) { return true; }
    virtual bool CustomAppend(const interfaces::BlockInfo&) { return true; }
    virtual bool CustomCommit(CDBBatch&) { return true; }
    virtual bool CustomRemove(const interfaces::BlockInfo&) { return true; }
    /** Why the last CustomAppend failed, when the index can tell (a file of
     *  its own it could not write); empty otherwise. */
    virtual std::string AppendFailure() const { return {}; }
    /** Why the last CustomInit failed, when it is no damage and the index
     *  tells the way out (a file of its own missing); empty otherwise. */
    virtual std::string InitFailure() const { return {}; }
    virtual DB& GetIndexDB() const = 0;

    /** Runs a lookup in the index's stored data. A store failure is raised
     *  again as a dbwrapper_error whose text names the index, the failure
     *  and the ways out, so that a command answers with them. */
    template<typename Lookup> auto GuardedLookup(Lookup&& lookup) const -> decltype(lookup())
    {
        try {
            return lookup();
        } catch (const dbwrapper_error& e) {
            throw dbwrapper_error{
                DamagedIndexText(m_name, "cannot be read", GetFolder(), DamagedDatabaseDetail(e))};
        }
    }

    /** The indexed chainstate; set by Initialize. */
    Chainstate* m_chainstate{nullptr};
    const std::string m_name;

private:
    /** Initialize's reads of the database; store failures throw. */
    bool InitializeFromDB();
    void Sync();
    bool AppendBlock(const CBlockIndex* pindex, const CBlock* block);
    bool Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip);
    void UpdateBestBlock(const CBlockIndex* pindex);
    //! Sets the index's prune lock at the lower of `best_height` and the
    //! height of the place it last wrote.
    void UpdatePruneLock(int best_height);
    void Commit();
    /** CustomAppend and CustomRemove; a store failure (logged with the ways
     *  out, and its text put in `damage` for the caller's fatal error)
     *  counts as their failure. */
    bool AppendToStore(const interfaces::BlockInfo& info, std::string& damage);
    bool RemoveFromStore(const interfaces::BlockInfo& info);
    //! Logs the store failure `error` met where the index `failure`; gives the text logged.
    std::string LogDamage(const std::string& failure, const dbwrapper_error& error) const;
    CBlockLocator LocatorForBlock(const uint256& hash) const;
    void FailFatally(const std::string& message);
    ValidationSignals* Signals() const;

    class Subscription;

    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_synced{false};
    //! Counts the set-ups (Initialize); raised before anything of the
    //! index's state changes, so that a lookup can tell it was overtaken.
    std::atomic<uint64_t> m_setups{0};
    std::atomic<const CBlockIndex*> m_best_block{nullptr};
    //! The height of the best block the index last wrote to its database.
    std::atomic<int> m_committed_height{0};
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;
    std::unique_ptr<interfaces::Chain> m_chain_interface;
    const std::string m_thread_name;
    //! What the validation signals hold while the index is registered.
    std::shared_ptr<Subscription> m_subscription;
};

#endif // ZARNOCK_NODE_INDEX_BASE_H
