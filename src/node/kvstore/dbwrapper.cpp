#include <node/kvstore/dbwrapper.h>

#include <compat/files.h>
#include <crypto/bytes/hex_base.h>
#include <node/kvstore/held_store.h>
#include <node/kvstore/leveldb_logger.h>
#include <node/kvstore/own_files_env.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/files/path_text.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/parse_integral.h>
#include <util/threads/sync.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

//! LevelDB's own default of open table files per database.
constexpr int LEVELDB_DEFAULT_MAX_OPEN_FILES{1000};
//! Descriptors left for everything else of the process (sockets, block
//! files, the store's log and lock files) beside one database's tables.
constexpr int RESERVED_FILE_DESCRIPTORS{150};
//! The fewest table files a database is given when the process limit is low.
constexpr int MIN_MAX_OPEN_FILES{64};

leveldb::Slice ToSlice(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::byte> ToSpan(const leveldb::Slice& slice)
{
    return {reinterpret_cast<const std::byte*>(slice.data()), slice.size()};
}

/** Whether the failure is the store's lock file held by another process:
 *  told so by the node's own environment, or (from another environment)
 *  "lock <folder>/LOCK: <reason>", the reason the system gives a lock
 *  that another process holds. */
bool IsLockHeldElsewhere(const leveldb::Status& status)
{
    if (!status.IsIOError()) return false;
    const std::string text{status.ToString()};
    if (IsLockHeldElsewhereText(text)) return true;
    if (text.find(": lock ") == std::string::npos || text.find("/LOCK: ") == std::string::npos) return false;
    return text.ends_with(std::strerror(EAGAIN)) || text.ends_with(std::strerror(EACCES));
}

/** The store's text of `status`, naming the store folder by its current
 *  path when it is worked in through a held folder. */
std::string StatusText(const leveldb::Status& status, const HeldStorePlace* place)
{
    return place ? place->Shown(status.ToString()) : status.ToString();
}

/** The single conversion of store failures into dbwrapper_error. */
void HandleError(const leveldb::Status& status, const HeldStorePlace* place = nullptr)
{
    if (status.ok()) return;
    const std::string errmsg{"Fatal LevelDB error: " + StatusText(status, place)};
    LogAtError("%s", errmsg);
    LogAtInfo("You can use -debug=leveldb to get more complete diagnostic messages\n");
    if (IsLockHeldElsewhere(status)) throw dbwrapper_held_error{errmsg};
    throw dbwrapper_error{errmsg};
}

//! Table files promised to the databases open in this process.
std::atomic<int> g_table_file_budget{0};

/** The table files a new database may keep open: LevelDB's default when the
 *  process may open that many more descriptors beside those of the databases
 *  already open (after raising its soft limit toward the hard one),
 *  otherwise what still fits under the limit obtained. */
int ChooseMaxOpenFiles()
{
    const int promised{g_table_file_budget.load()};
    const int wanted{promised + LEVELDB_DEFAULT_MAX_OPEN_FILES + RESERVED_FILE_DESCRIPTORS};
    const int obtained{RaiseFileDescriptorLimit(wanted)};
    LogAtDebug(KzLog::LEVELDB, "Open-file limit of the process: %d\n", obtained);
    if (obtained >= wanted) return LEVELDB_DEFAULT_MAX_OPEN_FILES;
    const int fitting{std::max(MIN_MAX_OPEN_FILES, obtained - RESERVED_FILE_DESCRIPTORS - promised)};
    LogAtWarning(
        "The open-file limit of the process is %d; LevelDB keeps at most %d table files open in this "
        "database\n",
        obtained, fitting);
    return fitting;
}

/** Whether `name` is one of the files a database keeps: a table, a log,
 *  or a manifest other than the first one, which alone is only the trace
 *  of a creation stopped before its CURRENT file was written. */
bool IsDatabaseFile(const std::string& name)
{
    if (name.starts_with("MANIFEST-")) return name != "MANIFEST-000001";
    return name.ends_with(".ldb") || name.ends_with(".sst") || name.ends_with(".log");
}

/** Refuses a folder that holds database files but no CURRENT file. The
 *  store would take such a folder for a new database, keep only what its
 *  last log holds and drop every table, so that a damaged database would
 *  start empty without a word. */
void CheckCurrentFilePresent(const fs::path& path, const fs::path& shown)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec) || fs::exists(path / "CURRENT", ec)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator{path, ec}) {
        // A name that is not text is no database file.
        const std::optional<std::string> name_text{fs::PathText(entry.path().filename())};
        if (!name_text || !IsDatabaseFile(*name_text)) continue;
        const std::string& name{*name_text};
        const std::string errmsg{
            tinyformat::FormatToString("Corrupted database: %s holds database files (%s) but no CURRENT file",
                                       fs::PathToUtf8(shown), name)};
        LogAtError("%s\n", errmsg);
        throw dbwrapper_error{errmsg};
    }
}

} // namespace

namespace {

/** Throws dbwrapper_directory_error, logged, when the node may not write in
 *  the existing database directory `path` (named `shown` in the text): the
 *  store would only fail on its lock file, which reads as a damaged
 *  database. */
void CheckDatabaseDirectoryWritable(const fs::path& path, const fs::path& shown)
{
    if (compat::MayWriteInDirectory(fs::PathToUtf8(path))) return;
    const std::error_code error{errno, std::system_category()};
    // The databases of the node live in its data directory.
    const std::string errmsg{FolderWriteErrorText("database directory", shown, error, "-datadir")};
    LogAtError("%s\n", errmsg);
    throw dbwrapper_directory_error{errmsg};
}

/** CreateDatabaseDirectory of the directory reached by `path`, named
 *  `shown` in the texts. */
void CreateDatabaseDirectoryAt(const fs::path& path, const fs::path& shown)
{
    try {
        EnsureDirectories(path);
    } catch (const fs::filesystem_error& e) {
        // The databases of the node live in its data directory.
        const std::string errmsg{FolderCreationErrorText("database directory", shown, e.code(), "-datadir")};
        LogAtError("%s\n", errmsg);
        throw dbwrapper_directory_error{errmsg};
    }
    CheckDatabaseDirectoryWritable(path, shown);
}

/** What a refusal calls the store in `path`: its name among the node's
 *  stores (the block index, the coins database, an index). */
std::string StoreNoun(const fs::path& path)
{
    const std::string name{fs::PathToUtf8(path.filename())};
    if (name == "index" && path.parent_path().filename() == "blocks") return "the block index database";
    if (name.starts_with("chainstate")) return "the coins database (" + name + ")";
    for (auto part{path.begin()}; part != path.end(); ++part) {
        if (*part != "indexes" || std::next(part) == path.end()) continue;
        const std::string index{fs::PathToUtf8(*std::next(part))};
        return index.ends_with("index") ? "the " + index + " database" : "the " + index + " index database";
    }
    return "the database in '" + fs::PathToUtf8(path) + "'";
}

//! The refusal of the link Reach found on the way to the store in `path`.
std::string LinkRefusalText(const HeldStorePlace& place, const fs::path& path)
{
    return tinyformat::FormatToString(
        "Cannot open %s: its folder '%s' is a link (to '%s'); the node keeps its databases only in folders "
        "of its own. Remove the link (move the folder it leads to into its place if it is this node's), and "
        "start again.",
        StoreNoun(path), fs::PathToUtf8(place.LinkPath()), place.LinkTarget());
}

/** Reach of the store folder of `path` through `place`; a link on the way
 *  is refused (dbwrapper_directory_error, logged): it may lead into the
 *  store of another node, and one that is stopped has no running owner to
 *  guard it, while LevelDB's own lock there is free. */
HeldStorePlace::Reached ReachStoreFolder(HeldStorePlace& place, const fs::path& path, bool create)
{
    const HeldStorePlace::Reached reached{place.Reach(create)};
    if (reached != HeldStorePlace::Reached::Link) return reached;
    const std::string errmsg{LinkRefusalText(place, path)};
    LogAtError("%s\n", errmsg);
    throw dbwrapper_directory_error{errmsg};
}

} // namespace

void CreateDatabaseDirectory(const fs::path& path)
{
    // Below a locked folder the folder is made there as held, entry by
    // entry, never at a path that may lead elsewhere by now.
    if (std::optional<HeldStorePlace> place{HeldStorePlace::Find(path.parent_path(), path)}) {
        if (ReachStoreFolder(*place, path, /*create=*/true) == HeldStorePlace::Reached::Held) {
            CheckDatabaseDirectoryWritable(place->Through(), place->CurrentPath());
            return;
        }
        CreateDatabaseDirectoryAt(place->Through(), place->CurrentPath());
        return;
    }
    CreateDatabaseDirectoryAt(path, path);
}

namespace {

/** A record of a batch in key order waiting for a write (its place among
 *  the records is its index): its key's first eight bytes as a big-endian
 *  number, so that most keys are ordered by that number alone, and where its
 *  key and value lie in the batch's bytes. */
struct StagedRecord
{
    uint64_t key_start;
    bool erase;
    size_t key_offset;
    size_t key_size;
    size_t value_size;
};

/** A record's place in the sort: its key start and its index. */
struct SortEntry
{
    uint64_t key_start;
    size_t record;
};

/** The buffers of one batch: the store batch (the records as added; in key
 *  order, only the batch handed to the store at a write) and, in key order,
 *  the staged records and their bytes, each key followed by its value. */
struct BatchStorage
{
    leveldb::WriteBatch batch;
    std::vector<StagedRecord> records;
    std::vector<char> bytes;
    //! The sort's two working arrays.
    std::vector<SortEntry> order;
    std::vector<SortEntry> order_scratch;
};

/** Sorts `entries` by key start, keeping the order of equal ones: a radix
 *  sort a byte at a time from the lowest, which passes over the bytes that
 *  all entries share (the prefix of a batch of one group, the zero high
 *  bytes of short keys). Far fewer steps than a comparison sort of a large
 *  batch, whose keys are mostly told apart by their first eight bytes. */
void SortByKeyStart(std::vector<SortEntry>& entries, std::vector<SortEntry>& scratch)
{
    const size_t n{entries.size()};
    if (n < 2) return;
    std::array<std::array<size_t, 256>, 8> counts{};
    for (const SortEntry& entry : entries) {
        for (size_t digit{0}; digit < 8; ++digit)
            ++counts[digit][(entry.key_start >> (8 * digit)) & 0xff];
    }
    scratch.resize(n);
    for (size_t digit{0}; digit < 8; ++digit) {
        std::array<size_t, 256>& count{counts[digit]};
        const unsigned shift{static_cast<unsigned>(8 * digit)};
        if (count[(entries[0].key_start >> shift) & 0xff] == n) continue;
        size_t position{0};
        for (size_t& c : count) {
            const size_t here{c};
            c = position;
            position += here;
        }
        for (const SortEntry& entry : entries)
            scratch[count[(entry.key_start >> shift) & 0xff]++] = entry;
        entries.swap(scratch);
    }
}

//! A database keeps the buffers of its last batch for the next one when
//! they hold at most this much: a coins flush then finds them grown and
//! mapped instead of growing them again from nothing (copying and faulting
//! in every page each time), while a database never holds more than this
//! between its batches.
constexpr size_t MAX_KEPT_BATCH_BYTES{16 << 20};

} // namespace

struct DatabaseContext
{
    //! Where the store is worked in when it lies below a folder this process
    //! locked; none when it goes by its path. Outlives the store and its
    //! logger, which name it.
    std::optional<HeldStorePlace> place;
    //! Owned in-memory environment of a memory-only database.
    std::unique_ptr<leveldb::Env> penv;
    leveldb::Options options;
    leveldb::ReadOptions readoptions;
    leveldb::ReadOptions iteroptions;
    leveldb::WriteOptions writeoptions;
    leveldb::WriteOptions syncoptions;
    leveldb::DB* pdb{nullptr};
    //! The share of g_table_file_budget this database holds.
    int table_files{0};
    //! The path the store's files are named below, while the environment
    //! watches its folder (see WatchStoreFolder).
    std::string watched;
    Mutex spare_batch_mutex;
    //! The buffers a finished batch left for the next one.
    std::unique_ptr<BatchStorage> spare_batch GUARDED_BY(spare_batch_mutex);

    std::unique_ptr<BatchStorage> TakeBatchStorage() EXCLUSIVE_LOCKS_REQUIRED(!spare_batch_mutex)
    {
        const LockGuard lock{spare_batch_mutex};
        return std::move(spare_batch);
    }

    //! Keeps emptied buffers unless some are kept already.
    void KeepBatchStorage(std::unique_ptr<BatchStorage> storage) EXCLUSIVE_LOCKS_REQUIRED(!spare_batch_mutex)
    {
        const LockGuard lock{spare_batch_mutex};
        if (!spare_batch) spare_batch = std::move(storage);
    }

    const HeldStorePlace* Place() const { return place ? &*place : nullptr; }

    DatabaseContext() = default;
    DatabaseContext(const DatabaseContext&) = delete;
    DatabaseContext& operator=(const DatabaseContext&) = delete;

    //! The store uses its filter, logger, cache and environment until it is
    //! deleted, so it goes first.
    ~DatabaseContext()
    {
        delete pdb;
        pdb = nullptr;
        if (!watched.empty()) UnwatchStoreFolder(watched);
        delete options.filter_policy;
        options.filter_policy = nullptr;
        delete options.info_log;
        options.info_log = nullptr;
        delete options.block_cache;
        options.block_cache = nullptr;
        penv.reset();
        options.env = nullptr;
        g_table_file_budget -= table_files;
    }
};

struct CDBBatch::WriteBatchImpl
{
    explicit WriteBatchImpl(std::unique_ptr<BatchStorage> taken)
        : storage{taken ? std::move(taken) : std::make_unique<BatchStorage>()}
    {}

    //! Never null.
    std::unique_ptr<BatchStorage> storage;
    //! The size the store's batch of them will have (its 12-byte header,
    //! then per record a tag byte, the key and the value each after its
    //! length as a varint), which is what ApproximateSize reports in key
    //! order.
    size_t staged_size{EMPTY_BATCH_SIZE};
    //! The largest store batch this batch has handed to the store.
    size_t peak_written{0};

    static constexpr size_t EMPTY_BATCH_SIZE{12};

    static size_t VarintSize(size_t value)
    {
        size_t size{1};
        for (; value >= 128; value >>= 7)
            ++size;
        return size;
    }

    leveldb::WriteBatch& Batch() { return storage->batch; }

    void Stage(const leveldb::Slice& key, const leveldb::Slice& value, bool erase)
    {
        std::array<unsigned char, 8> start{};
        std::copy_n(key.data(), std::min(key.size(), start.size()), start.begin());
        uint64_t key_start{0};
        for (const unsigned char byte : start)
            key_start = (key_start << 8) | byte;
        std::vector<StagedRecord>& records{storage->records};
        std::vector<char>& bytes{storage->bytes};
        records.push_back(StagedRecord{key_start, erase, bytes.size(), key.size(), value.size()});
        bytes.insert(bytes.end(), key.data(), key.data() + key.size());
        bytes.insert(bytes.end(), value.data(), value.data() + value.size());
        staged_size += 1 + VarintSize(key.size()) + key.size();
        if (!erase) staged_size += VarintSize(value.size()) + value.size();
    }

    void ClearStaged()
    {
        storage->records.clear();
        storage->bytes.clear();
        staged_size = EMPTY_BATCH_SIZE;
    }

    /** The staged records in key order, in the store batch; records of one
     *  key keep their order, so the last one still wins. Records added later
     *  get later places, so the batch may grow and be written again. */
    leveldb::WriteBatch& InKeyOrder()
    {
        const std::vector<StagedRecord>& records{storage->records};
        std::vector<SortEntry>& order{storage->order};
        order.resize(records.size());
        for (size_t i{0}; i < records.size(); ++i)
            order[i] = SortEntry{records[i].key_start, i};
        SortByKeyStart(order, storage->order_scratch);
        // Keys that share their first eight bytes are ordered by their whole
        // bytes; the stable sort keeps the records of one key as added.
        for (auto run{order.begin()}; run != order.end();) {
            const auto run_end{std::find_if(run + 1, order.end(), [&](const SortEntry& e) {
                return e.key_start != run->key_start;
            })};
            if (run_end - run > 1) {
                std::stable_sort(run, run_end, [&](const SortEntry& a, const SortEntry& b) {
                    return KeyBefore(records[a.record], records[b.record]);
                });
            }
            run = run_end;
        }
        leveldb::WriteBatch& batch{Batch()};
        batch.Clear();
        // In key order the records and their bytes are read out of the
        // order they were staged in: each read would wait for memory, so the
        // ones a few steps ahead are fetched early.
        constexpr size_t RECORD_AHEAD{16};
        constexpr size_t BYTES_AHEAD{8};
        const size_t count{order.size()};
        for (size_t i{0}; i < count; ++i) {
            if (i + RECORD_AHEAD < count) __builtin_prefetch(&records[order[i + RECORD_AHEAD].record]);
            if (i + BYTES_AHEAD < count) {
                const StagedRecord& ahead{records[order[i + BYTES_AHEAD].record]};
                if (const size_t size{ahead.key_size + ahead.value_size}; size != 0) {
                    const char* const at{storage->bytes.data() + ahead.key_offset};
                    __builtin_prefetch(at);
                    __builtin_prefetch(at + size - 1);
                }
            }
            const StagedRecord& record{records[order[i].record]};
            if (record.erase) {
                batch.Delete(KeyOf(record));
            } else {
                batch.Put(KeyOf(record),
                          {storage->bytes.data() + record.key_offset + record.key_size, record.value_size});
            }
        }
        return batch;
    }

    leveldb::Slice KeyOf(const StagedRecord& record) const
    {
        return {storage->bytes.data() + record.key_offset, record.key_size};
    }

    /** Bytewise order of two staged keys. The bytes of a batch of empty
     *  keys may have no storage at all, and the store's own comparison
     *  would hand that null pointer to memcmp. */
    bool KeyBefore(const StagedRecord& a, const StagedRecord& b) const
    {
        const size_t common{std::min(a.key_size, b.key_size)};
        if (common != 0) {
            const char* const bytes{storage->bytes.data()};
            if (const int order{std::memcmp(bytes + a.key_offset, bytes + b.key_offset, common)}; order != 0) {
                return order < 0;
            }
        }
        return a.key_size < b.key_size;
    }

    /** What the storage holds at most: the store batch's buffer grows by
     *  doubling, so it is below twice the largest batch written or held. */
    size_t HeldBytes() const
    {
        const size_t largest{std::max(peak_written, storage->batch.ApproximateSize())};
        return 2 * largest + storage->bytes.capacity() + storage->records.capacity() * sizeof(StagedRecord) +
               (storage->order.capacity() + storage->order_scratch.capacity()) * sizeof(SortEntry);
    }
};

struct CDBSnapshot::SnapshotImpl
{
    leveldb::DB* db;
    const leveldb::Snapshot* snapshot;
    ~SnapshotImpl() { db->ReleaseSnapshot(snapshot); }
};

namespace {

leveldb::Options GetOptions(size_t cache_size, bool bloom_filter, size_t max_file_size, int max_open_files)
{
    leveldb::Options options;
    options.create_if_missing = true;
    options.paranoid_checks = true;
    options.block_cache = leveldb::NewLRUCache(cache_size / 2);
    options.write_buffer_size = cache_size / 4;
    options.filter_policy = bloom_filter ? leveldb::NewBloomFilterPolicy(10) : nullptr;
    options.compression = leveldb::kNoCompression;
    options.info_log = new CZarnockLevelDBLogger();
    options.max_open_files = max_open_files;
    LogAtDebug(KzLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n", options.max_open_files,
               LEVELDB_DEFAULT_MAX_OPEN_FILES);
    options.max_file_size = max_file_size;
    return options;
}

} // namespace

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<DatabaseContext>()}, m_db_name{fs::PathToUtf8(params.path.stem())}
{
    Assert(!(params.testing_env && params.memory_only));
    Assert(!(params.open_existing_only && (params.wipe_existing || params.obfuscate)));
    DatabaseContext& ctx{DBContext()};
    ctx.readoptions.verify_checksums = true;
    ctx.iteroptions.verify_checksums = true;
    ctx.iteroptions.fill_cache = false;
    ctx.syncoptions.sync = true;
    // Tables in memory take no descriptors.
    const int max_open_files{params.memory_only ? LEVELDB_DEFAULT_MAX_OPEN_FILES : ChooseMaxOpenFiles()};
    ctx.options = GetOptions(params.cache_size, params.bloom_filter, params.max_file_size, max_open_files);
    if (params.open_existing_only) ctx.options.create_if_missing = false;
    if (!params.memory_only) {
        ctx.table_files = max_open_files;
        g_table_file_budget += ctx.table_files;
    }
    if (params.testing_env) {
        ctx.options.env = params.testing_env;
    } else if (params.memory_only) {
        ctx.penv.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
        ctx.options.env = ctx.penv.get();
    } else {
        ctx.place = HeldStorePlace::Find(params.locked_folder, params.path);
        ctx.options.env = OwnFilesEnv();
    }
    HeldStorePlace* const place{ctx.place ? &*ctx.place : nullptr};
    if (place) {
        delete ctx.options.info_log;
        ctx.options.info_log = new CZarnockLevelDBLogger{place};
    }
    // Every file operation goes by `store`; every text names `shown`.
    const auto store = [&] { return place ? fs::path{place->Through()} : params.path; };
    const auto shown = [&] { return place ? place->CurrentPath() : params.path; };
    if (!params.memory_only) {
        // Below a locked folder the store folder is found (and held) before
        // anything is wiped or read there: a link on the way is refused.
        // The wipe goes by the store folder's name in the folder above as
        // held (no link on the way, as just found), so that the folder
        // itself is removed and made again.
        const fs::path by_name{store()};
        const HeldStorePlace::Reached found{place ? ReachStoreFolder(*place, params.path, /*create=*/false)
                                                  : HeldStorePlace::Reached::Failed};
        if (params.wipe_existing && found != HeldStorePlace::Reached::Absent) {
            LogAtInfo("Wiping LevelDB in %s\n", fs::PathToUtf8(shown()));
            HandleError(leveldb::DestroyDB(fs::PathToUtf8(by_name), ctx.options), place);
        }
        if (!params.testing_env) CheckCurrentFilePresent(store(), shown());
        if (!params.testing_env) {
            if (!params.open_existing_only) {
                // The folders missing on the way are made in the folders
                // above as held; what cannot be made there is told as
                // before, by the attempt at the path through them.
                if (!place ||
                    ReachStoreFolder(*place, params.path, /*create=*/true) != HeldStorePlace::Reached::Held) {
                    CreateDatabaseDirectoryAt(store(), shown());
                } else {
                    CheckDatabaseDirectoryWritable(store(), shown());
                }
            } else if (std::error_code ec; fs::is_directory(store(), ec)) {
                CheckDatabaseDirectoryWritable(store(), shown());
            }
        }
        // From here on the store folder itself is held: no name on the way
        // to it is looked up again.
        if (place) ReachStoreFolder(*place, params.path, /*create=*/false);
        // A store folder moved away (or replaced) once the store is open in
        // its place gets no new file and no sync: the store would go on
        // outside the place it is kept. (One moved before, between the
        // locking and the opening, is worked in where it is, as held.)
        if (place && !place->LeftCause()) {
            ctx.watched = place->Through();
            WatchStoreFolder(ctx.watched, [place] { return place->LeftCause(); });
        }
        LogAtInfo("Opening LevelDB in %s\n", fs::PathToUtf8(shown()));
    }
    HandleError(leveldb::DB::Open(ctx.options, fs::PathToUtf8(store()), &ctx.pdb), place);
    LogAtInfo("Opened LevelDB successfully\n");
    const std::string path_text{fs::PathToUtf8(shown())};

    if (params.options.compact_on_open) {
        LogAtInfo("Starting database compaction of %s\n", path_text);
        CompactFull();
        LogAtInfo("Finished database compaction of %s\n", path_text);
    }

    // The key record is read while the key is still zero, that is as stored.
    const auto key_read{ReadValue(OBFUSCATION_KEY_NAME, m_obfuscation)};
    if (!key_read && key_read.error().kind == ReadFailure::Kind::Database) {
        throw dbwrapper_error{key_read.error().message};
    }
    const bool key_found{key_read && *key_read};
    if (!key_found && params.obfuscate && IsEmpty()) {
        WriteNewObfuscationKey();
        LogAtInfo("Wrote new obfuscation key for %s: %s\n", path_text, m_obfuscation.HexKey());
    }
    LogAtInfo("Using obfuscation key for %s: %s\n", path_text, m_obfuscation.HexKey());
}

void CDBWrapper::WriteNewObfuscationKey()
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes;
    FastRandomContext{false}.FillBytes(key_bytes);
    const Obfuscation new_key{key_bytes};
    // The record itself goes out unobfuscated.
    Assert(!m_obfuscation);
    CDBBatch batch{*this};
    batch.Write(OBFUSCATION_KEY_NAME, new_key);
    WriteBatch(batch, false);
    m_obfuscation = new_key;
}

CDBWrapper::~CDBWrapper() = default;

DatabaseContext& CDBWrapper::DBContext() const { return *Assert(m_db_context); }

std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    std::string value;
    const leveldb::Status status{DBContext().pdb->Get(DBContext().readoptions, ToSlice(key), &value)};
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) {
        LogAtError("LevelDB read failure: %s\n", StatusText(status, DBContext().Place()));
        HandleError(status, DBContext().Place());
    }
    return value;
}

bool CDBWrapper::ExistsImpl(std::span<const std::byte> key) const { return ReadImpl(key).has_value(); }

void CDBWrapper::WriteBatch(CDBBatch& batch, bool fSync)
{
    const bool log_memory{ShouldLogDebug(KzLog::LEVELDB)};
    const double mem_before{log_memory ? static_cast<double>(DynamicMemoryUsage()) / 1048576.0 : 0};
    DatabaseContext& ctx{DBContext()};
    leveldb::WriteBatch& records{batch.m_order == CDBBatch::Order::KEY ? batch.m_impl->InKeyOrder()
                                                                       : batch.m_impl->Batch()};
    batch.m_impl->peak_written = std::max(batch.m_impl->peak_written, records.ApproximateSize());
    // A batch goes to the store's log, synced or not: in a folder moved away
    // (or replaced) it would be kept outside the place the store is kept.
    if (!ctx.watched.empty()) {
        if (const std::optional<std::string> left{ctx.place->LeftCause()}) {
            HandleError(leveldb::Status::IOError(*left), ctx.Place());
        }
    }
    HandleError(ctx.pdb->Write(fSync ? ctx.syncoptions : ctx.writeoptions, &records), ctx.Place());
    if (log_memory) {
        const double mem_after{static_cast<double>(DynamicMemoryUsage()) / 1048576.0};
        LogAtDebug(KzLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n",
                   m_db_name, mem_before, mem_after);
    }
}

size_t CDBWrapper::EstimateSizeSerialized(std::span<const std::byte> begin,
                                          std::span<const std::byte> end) const
{
    const leveldb::Range range{ToSlice(begin), ToSlice(end)};
    uint64_t size{0};
    DBContext().pdb->GetApproximateSizes(&range, 1, &size);
    return size;
}

void CDBWrapper::CompactFull() const { DBContext().pdb->CompactRange(nullptr, nullptr); }

bool CDBWrapper::IsEmpty() const
{
    const std::unique_ptr<CDBIterator> it{CreateIterator()};
    it->SeekToFirst();
    return !it->IsValid();
}

std::optional<std::string> CDBWrapper::GetProperty(const std::string& name) const
{
    std::string value;
    if (!DBContext().pdb->GetProperty(name, &value)) return std::nullopt;
    return value;
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    const std::optional<std::string> text{GetProperty("leveldb.approximate-memory-usage")};
    const std::optional<uint64_t> bytes{text ? ParseIntegral<uint64_t>(*text, 10) : std::nullopt};
    if (!bytes) {
        LogAtDebug(KzLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    return *bytes;
}

std::unique_ptr<CDBIterator> CDBWrapper::CreateIterator() const
{
    DatabaseContext& ctx{DBContext()};
    return std::make_unique<CDBIterator>(
        *this, std::unique_ptr<leveldb::Iterator>{ctx.pdb->NewIterator(ctx.iteroptions)});
}

// Batches.

CDBBatch::CDBBatch(const CDBWrapper& parent, Order order)
    : m_parent{parent}, m_order{order},
      m_impl{std::make_unique<WriteBatchImpl>(parent.DBContext().TakeBatchStorage())}
{
    m_key_scratch.reserve(64);
    m_value_scratch.reserve(1024);
    Clear();
}

CDBBatch::~CDBBatch()
{
    if (m_impl->HeldBytes() > MAX_KEPT_BATCH_BYTES) return;
    m_impl->Batch().Clear();
    m_impl->ClearStaged();
    m_parent.DBContext().KeepBatchStorage(std::move(m_impl->storage));
}

void CDBBatch::Clear()
{
    assert(m_key_scratch.empty());
    assert(m_value_scratch.empty());
    m_impl->Batch().Clear();
    m_impl->ClearStaged();
}

void CDBBatch::PutSerialized(std::span<const std::byte> key, DataStream& value)
{
    m_parent.m_obfuscation.Apply(std::span<std::byte>{value.data(), value.size()}, 0);
    if (m_order == Order::KEY) {
        m_impl->Stage(ToSlice(key), ToSlice(value), /*erase=*/false);
    } else {
        m_impl->Batch().Put(ToSlice(key), ToSlice(value));
    }
}

void CDBBatch::DeleteSerialized(std::span<const std::byte> key)
{
    if (m_order == Order::KEY) {
        m_impl->Stage(ToSlice(key), {}, /*erase=*/true);
    } else {
        m_impl->Batch().Delete(ToSlice(key));
    }
}

size_t CDBBatch::ApproximateSize() const
{
    return m_order == Order::KEY ? m_impl->staged_size : m_impl->Batch().ApproximateSize();
}

// Iterators.

CDBIterator::CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it)
    : m_parent{parent}, m_it{std::move(it)}
{
    m_seek_scratch.reserve(64);
}

CDBIterator::~CDBIterator() = default;

void CDBIterator::SeekToFirst() { m_it->SeekToFirst(); }
void CDBIterator::SeekToSerialized(std::span<const std::byte> key) { m_it->Seek(ToSlice(key)); }
bool CDBIterator::IsValid() const { return m_it->Valid(); }
void CDBIterator::Advance() { m_it->Next(); }
std::span<const std::byte> CDBIterator::RawKey() const { return ToSpan(m_it->key()); }
std::span<const std::byte> CDBIterator::RawValue() const { return ToSpan(m_it->value()); }
void CDBIterator::CheckStatus() const { HandleError(m_it->status(), m_parent.DBContext().Place()); }
const Obfuscation& CDBIterator::ParentObfuscation() const { return m_parent.m_obfuscation; }

// Snapshots.

CDBSnapshot::CDBSnapshot(const CDBWrapper& parent)
    : m_parent{parent}, m_impl{std::make_unique<SnapshotImpl>(parent.DBContext().pdb,
                                                              parent.DBContext().pdb->GetSnapshot())}
{}

CDBSnapshot::~CDBSnapshot() = default;

std::unique_ptr<CDBIterator> CDBSnapshot::CreateIterator() const
{
    leveldb::ReadOptions options{m_parent.DBContext().iteroptions};
    options.snapshot = m_impl->snapshot;
    return std::make_unique<CDBIterator>(
        m_parent, std::unique_ptr<leveldb::Iterator>{m_impl->db->NewIterator(options)});
}

std::optional<std::string> CDBSnapshot::ReadRaw(std::span<const std::byte> key) const
{
    return m_parent.ReadAtSnapshot(*this, key);
}

const Obfuscation& CDBSnapshot::ParentObfuscation() const { return m_parent.m_obfuscation; }

std::optional<std::string> CDBWrapper::ReadAtSnapshot(const CDBSnapshot& snapshot,
                                                      std::span<const std::byte> key) const
{
    leveldb::ReadOptions options{DBContext().iteroptions};
    options.snapshot = snapshot.m_impl->snapshot;
    std::string value;
    const leveldb::Status status{DBContext().pdb->Get(options, ToSlice(key), &value)};
    if (status.IsNotFound()) return std::nullopt;
    HandleError(status, DBContext().Place());
    return value;
}

// Directory-level operations.

bool DestroyDBDirectory(const std::string& path)
{
    const fs::path directory{path};
    // Through the held folder above it, but not the store folder itself
    // held: its removal at the end goes by its name in that folder.
    std::optional<HeldStorePlace> place{HeldStorePlace::Find(directory.parent_path(), directory)};
    if (!place) return leveldb::DestroyDB(path, leveldb::Options{}).ok();
    const std::string through{place->Through()};
    // Never through a link: it may lead into another node's store.
    switch (place->Reach(/*create=*/false)) {
    case HeldStorePlace::Reached::Absent:
        return true;
    case HeldStorePlace::Reached::Link:
        LogAtError("%s\n", LinkRefusalText(*place, directory));
        return false;
    case HeldStorePlace::Reached::Failed:
        return false;
    default:
        return leveldb::DestroyDB(through, leveldb::Options{}).ok();
    }
}

bool DatabaseHasKeyPrefix(const fs::path& directory, uint8_t prefix)
{
    std::optional<HeldStorePlace> place{HeldStorePlace::Find(directory.parent_path(), directory)};
    // Below a locked folder only the folder found there counts: none there
    // is no database, whatever the path leads to.
    if (place && ReachStoreFolder(*place, directory, /*create=*/false) != HeldStorePlace::Reached::Held) {
        return false;
    }
    const HeldStorePlace* const held{place ? &*place : nullptr};
    const fs::path store{held ? fs::path{held->Through()} : directory};
    if (!fs::exists(store / "CURRENT")) return false;
    // The look takes the store's lock as any opening does.
    CheckDatabaseDirectoryWritable(store, held ? held->CurrentPath() : directory);
    CZarnockLevelDBLogger logger{held};
    leveldb::Options options;
    options.paranoid_checks = true;
    options.info_log = &logger;
    options.env = OwnFilesEnv();
    leveldb::DB* raw_db{nullptr};
    HandleError(leveldb::DB::Open(options, fs::PathToUtf8(store), &raw_db), held);
    const std::unique_ptr<leveldb::DB> db{raw_db};
    leveldb::ReadOptions read_options;
    read_options.verify_checksums = true;
    read_options.fill_cache = false;
    const std::unique_ptr<leveldb::Iterator> it{db->NewIterator(read_options)};
    const char key{static_cast<char>(prefix)};
    it->Seek(leveldb::Slice{&key, 1});
    HandleError(it->status(), held);
    return it->Valid() && !it->key().empty() && it->key()[0] == key;
}
