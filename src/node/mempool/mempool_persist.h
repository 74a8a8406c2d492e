// The mempool file, "mempool.dat": every mempool transaction with its entry
// time and fee delta, the deltas of absent transactions, and the unbroadcast
// set. Writing replaces the file as a whole; loading offers every stored
// transaction to acceptance again, skipping the expired ones.
//
// Layout (little-endian): version u64 (1 or 2); for version 2 the key as a
// CompactSize-prefixed 8-byte string, after which every byte is XOR-ed with
// key byte (file offset mod 8); the record count u64; the records
// (transaction with witness, entry time i64, fee delta i64); the map of
// remaining deltas (CompactSize count, txid and i64 each); the unbroadcast
// set (CompactSize count, txids). Map and set in ascending byte order.
#ifndef ZARNOCK_NODE_MEMPOOL_MEMPOOL_PERSIST_H
#define ZARNOCK_NODE_MEMPOOL_MEMPOOL_PERSIST_H

#include <consensus/primitives/transaction.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class ArgsManager;
class CTxMemPool;
namespace util {
class SignalInterrupt;
} // namespace util

namespace fsbridge {
/** Opens a file like fopen: a path and a mode, a stream or null. */
using FopenFn = std::function<std::FILE*(const fs::path&, const char*)>;
/** Creates a new temporary file for writing beside the path given, under a
 *  name no entry had, and puts that name in the second argument (or leaves
 *  it empty for a file without a name yet): a stream or null (errno set),
 *  like CreateTemporaryFileBeside and CreateUnnamedTemporaryFileBeside. */
using CreateTemporaryFn = std::function<std::FILE*(const fs::path&, fs::path&)>;
} // namespace fsbridge

namespace node {

/** The first version, written when the mempool asks for it: no key. */
static constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
static constexpr uint64_t MEMPOOL_DUMP_VERSION{2};

/** Offers one loaded transaction to mempool acceptance with its accept time
 *  (seconds); true when it was accepted. */
using MempoolAcceptFn = std::function<bool(const CTransactionRef& tx, int64_t accept_time)>;

struct ImportMempoolOptions
{
    fsbridge::FopenFn mockable_fopen_function{fs::OpenFile};
    //! Every loaded transaction gets the load's start time.
    bool use_current_time{false};
    bool apply_fee_delta_priority{true};
    bool apply_unbroadcast_set{true};
    //! When given, a failed load leaves here what the user is told: the
    //! file, what was wrong with it, and how many transactions and fee
    //! deltas were taken before the failure.
    std::string* failure{nullptr};
    //! The file's name as texts give it, when it is read by another path
    //! (through the held data folder); empty: the path read.
    fs::path shown_path{};
    //! The name the dumps of this run save at, when the file read is the
    //! node's own mempool file: a file there that does not read (of another
    //! version, damaged or cut short) is then moved aside to a free ".bak"
    //! name (MoveAside) so that the dump takes a free name and nothing is
    //! lost; where it cannot be moved, the dumps leave it. Empty: the file
    //! is left as it is (a file given to import).
    fs::path saved_path{};
    //! When given, set to whether a file was found and opened at the path,
    //! whatever came of its read (it may have been moved aside since).
    bool* file_found{nullptr};
};

/** Writes the mempool to a new temporary file beside `dump_path` (made by
 *  `create_temporary`), synced to disk (unless `skip_file_commit`), named
 *  when it has no name yet, and put at `dump_path` (InstallTemporaryFile),
 *  which never replaces what is not a regular file. Whether the new file is
 *  in place; failures are logged and leave the old file (and anything else
 *  at the name), and the temporary file is removed; their cause goes to
 *  `error` too where one is given. */
bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path,
                 const fsbridge::CreateTemporaryFn& create_temporary = CreateUnnamedTemporaryFileBeside,
                 bool skip_file_commit = false, std::string* error = nullptr);

/** Reads `load_path` and offers each unexpired transaction to `accept`,
 *  restoring fee deltas and the unbroadcast set as `opts` asks. True when
 *  the whole file was read; false for an empty path, a missing or damaged
 *  file, an unknown version, or an interrupt (polled after every
 *  transaction). Transactions accepted before a failure stay. A directory
 *  in the file's place is warned of, by its path, at load and at dump. */
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, const MempoolAcceptFn& accept,
                 const util::SignalInterrupt& interrupt, ImportMempoolOptions&& opts);

/** Pins the dumps at `name` for a run that reads no mempool file
 *  (-persistmempool=0), the file at the name reached by `reached`: a file
 *  there now is not replaced, and a refused dump says that it was there at
 *  the start and not read, with the way out. */
void PinUnreadMempoolFile(const fs::path& name, const fs::path& reached);

/** -persistmempool, default on. */
bool MempoolPersistenceEnabled(const ArgsManager& args);
/** The network data directory / "mempool.dat". */
fs::path MempoolFilePath(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_MEMPOOL_MEMPOOL_PERSIST_H
