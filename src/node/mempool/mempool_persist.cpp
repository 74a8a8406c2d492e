#include <node/mempool/mempool_persist.h>

#include <common/options/args.h>
#include <consensus/serialize/streams.h>
#include <node/mempool/txmempool.h>
#include <util/base/result.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/obfuscation.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace node {

namespace {

//! One dump at a time in the whole process (the RPC and shutdown).
Mutex g_dump_mutex;

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

//! Reads the version and switches on the key of a version-2 file; false
//! for any other version.
bool ReadHeader(AutoFile& file, uint64_t& version)
{
    file >> version;
    if (version == MEMPOOL_DUMP_VERSION_NO_XOR_KEY) return true;
    if (version != MEMPOOL_DUMP_VERSION) return false;
    Obfuscation key;
    file >> key;
    file.SetObfuscation(key);
    return true;
}

//! Whether something other than a file (a directory) stands at `path`; it
//! is then warned of, as the mempool can neither be read from it nor saved
//! over it.
bool WarnIfNotAFile(const fs::path& path, std::string_view effect, const fs::path& shown = {})
{
    std::error_code error;
    const auto status{fs::status(path, error)};
    if (error || !fs::exists(status) || fs::is_regular_file(status)) return false;
    LogAtWarning("Mempool file %s is not a file: %s. Move it away so that the mempool can be kept.",
                 fs::PathToUtf8(shown.empty() ? path : shown), effect);
    return true;
}

/** Files the dumps of this run leave at their name though no dump wrote
 *  them: their identity at the start and the refusal that tells why. */
struct LeftFile
{
    compat::FileIdentity identity;
    std::string refusal;
};
Mutex g_left_mutex;
std::map<std::string, LeftFile> g_left_files GUARDED_BY(g_left_mutex);

void RememberLeftFile(const fs::path& name, const fs::path& reached, std::string refusal)
{
    const std::optional<compat::FileIdentity> there{compat::IdentityOfEntry(fs::PathToUtf8(reached))};
    LockGuard lock{g_left_mutex};
    if (!there) {
        g_left_files.erase(fs::PathToUtf8(name));
        return;
    }
    g_left_files.insert_or_assign(fs::PathToUtf8(name), LeftFile{*there, std::move(refusal)});
}

/** The refusal of a dump that found another file than its own at
 *  `dump_path` (InstallFile's NotOwn): the one remembered for a file left
 *  there at the start, else that it was put there while the node ran. */
std::string NotOwnRefusal(const fs::path& dump_path)
{
    const std::string path_text{fs::PathToUtf8(dump_path)};
    const std::optional<compat::FileIdentity> there{compat::IdentityOfEntry(path_text)};
    {
        LockGuard lock{g_left_mutex};
        const auto it{g_left_files.find(path_text)};
        if (it != g_left_files.end() && there == it->second.identity) return it->second.refusal;
    }
    return compat::NotOwnFileText(path_text);
}

/** Moves the mempool file `load_path` that did not read aside, so that the
 *  dumps at `saved_path` take a free name; logged with both names. Only
 *  the file opened and judged (`read`) is moved: another one put at the
 *  name meanwhile, and a file that cannot be moved, the dumps of this run
 *  leave. */
void KeepUnreadableMempoolFile(const fs::path& load_path, const fs::path& saved_path, const fs::path& shown,
                               const std::optional<compat::FileIdentity>& read)
{
    const fs::path shown_path{shown.empty() ? load_path : shown};
    const util::Result<std::optional<fs::path>> kept{
        read ? MoveReadFileAside(load_path, *read)
             : util::Result<std::optional<fs::path>>{
                   util::Error{BilingualFromText("the opened file could not be told from others")}}};
    if (kept && *kept) {
        LogAtWarning("Moved the unreadable mempool file %s to %s; the mempool's next save takes its place.",
                     fs::PathToUtf8(shown_path),
                     fs::PathToUtf8(shown_path.parent_path() / (*kept)->filename()));
        // The name is free now: the dumps of this run only create it.
        compat::MarkSavedFileRemoved(fs::PathToUtf8(saved_path));
        return;
    }
    if (kept) {
        LogAtWarning("The mempool file at %s changed while it was moved aside (another file was put at its "
                     "name); that file was not read and is left as it is.",
                     fs::PathToUtf8(shown_path));
        compat::PinUnreadSavedFile(fs::PathToUtf8(saved_path), fs::PathToUtf8(load_path));
        RememberLeftFile(saved_path, load_path,
                         tinyformat::FormatToString(
                             "Cannot write %s: the file there was put at that name while the node moved the "
                             "unreadable one aside, and was not read; it is left as it is. Move it away and "
                             "restart the node to save the mempool again.",
                             fs::PathToUtf8(saved_path)));
        return;
    }
    const std::string why{util::ResultErrorMessage(kept).untranslated};
    LogAtError("Cannot keep the unreadable mempool file %s: %s. It is left as it is and the mempool of this "
               "run is not saved: move or repair it and restart the node to save the mempool again.",
               fs::PathToUtf8(shown_path), why);
    compat::PinUnreadSavedFile(fs::PathToUtf8(saved_path), fs::PathToUtf8(load_path));
    RememberLeftFile(saved_path, load_path,
                     tinyformat::FormatToString(
                         "Cannot write %s: the file there could not be read at the start and could not be "
                         "moved aside (%s); it is left as it is. Move or repair it and restart the node to "
                         "save the mempool again.",
                         fs::PathToUtf8(saved_path), why));
}

} // namespace

void PinUnreadMempoolFile(const fs::path& name, const fs::path& reached)
{
    // Nothing at the name is read in this run: only a free name is taken,
    // or the file a dump of this run wrote.
    compat::PinUnreadSavedFile(fs::PathToUtf8(name), fs::PathToUtf8(reached));
    RememberLeftFile(name, reached,
                     tinyformat::FormatToString(
                         "Cannot write %s: the file at that name was there at the start and was not read "
                         "(-persistmempool=0), so it is not replaced; it is left as it is. Move it away, or "
                         "start with -persistmempool=1 to read it.",
                         fs::PathToUtf8(name)));
}

bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path,
                 const fsbridge::CreateTemporaryFn& create_temporary, bool skip_file_commit,
                 std::string* error)
{
    const auto fail{[&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    }};
    const auto start{std::chrono::steady_clock::now()};
    LockGuard dump_lock{g_dump_mutex};

    std::map<Txid, CAmount> deltas;
    std::vector<MempoolTxInfo> infos;
    std::set<Txid> unbroadcast;
    {
        LockGuard lock{pool.m_mutex};
        for (const FeeDeltaInfo& delta : pool.ListDeltas())
            deltas.emplace(delta.txid, delta.delta);
        infos = pool.AllInfos();
        unbroadcast = pool.GetUnbroadcastTxs();
    }
    const auto mid{std::chrono::steady_clock::now()};

    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(dump_path)}) {
        const std::string text{util::NotSavedText(dump_path, *refusal)};
        LogAtWarning("%s", text);
        return fail(text);
    }
    if (WarnIfNotAFile(dump_path, "the mempool is not saved")) {
        return fail(fs::PathToUtf8(dump_path) +
                    " is not a file; move it away so that the mempool can be kept");
    }
    // A temporary under a name no entry had (and without one until it is
    // complete, where the creator makes such files): a file or a link that
    // stands beside the mempool file is never written through or removed.
    fs::path temp_path;
    std::FILE* const stream{create_temporary(dump_path, temp_path)};
    AutoFile file{stream};
    if (file.IsNull()) {
        return fail("a temporary file beside " + fs::PathToUtf8(dump_path) +
                    " cannot be created: " + SystemErrorText(errno));
    }

    bool renamed{false};
    try {
        const uint64_t version{pool.Options().write_v1_file ? MEMPOOL_DUMP_VERSION_NO_XOR_KEY
                                                            : MEMPOOL_DUMP_VERSION};
        file << version;
        if (version == MEMPOOL_DUMP_VERSION) {
            std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes;
            FastRandomContext{}.FillBytes(key_bytes);
            const Obfuscation key{key_bytes};
            file << key;
            file.SetObfuscation(key);
        }

        file << static_cast<uint64_t>(infos.size());
        LogAtInfo("Writing %u mempool transactions to file...\n", infos.size());
        for (const MempoolTxInfo& info : infos) {
            file << TX_FORM_WITNESS(*info.tx);
            file << int64_t{info.time};
            file << int64_t{info.fee_delta};
            // The record carries this delta; the map keeps absent ones only.
            deltas.erase(info.tx->GetHash());
        }
        file << deltas;

        LogAtInfo("Writing %d unbroadcast transactions to file.\n", unbroadcast.size());
        file << unbroadcast;

        if (!skip_file_commit && !file.FlushToDisk()) {
            throw std::runtime_error("Commit of " + fs::PathToUtf8(temp_path) +
                                     " failed: " + SystemErrorText(errno));
        }
        if (!NameTemporaryFile(stream, dump_path, temp_path)) {
            const int err{errno};
            throw std::runtime_error(
                tinyformat::FormatToString("Error naming the temporary file beside %s: %s",
                                           fs::PathToUtf8(dump_path), SystemErrorText(err)));
        }
        if (file.Close() != 0) {
            const int err{errno};
            throw std::runtime_error(tinyformat::FormatToString(
                "Error closing %s: %s", fs::PathToUtf8(temp_path), SystemErrorText(err)));
        }
        // The install removes the temporary whatever comes of it.
        // The dump took a while: the folder is looked at again just before
        // the file takes its name.
        if (const std::optional<std::string> refusal{util::LockedFolderRefusal(dump_path)}) {
            throw std::runtime_error(util::NotSavedText(dump_path, *refusal));
        }
        renamed = true;
        // A link at the name, dangling or not, is someone else's: it stays.
        switch (InstallTemporaryFile(temp_path, dump_path, compat::LinkAtName::Refuse)) {
        case compat::FileInstall::Installed:
            break;
        case compat::FileInstall::NotRegular:
            if (const std::optional<std::string> target{util::LinkAtName(dump_path)}) {
                const std::string text{util::LinkNotSavedText(dump_path, *target, "mempool file")};
                LogAtWarning("%s", text);
                return fail(text);
            }
            // Put there during the dump, and left as it is.
            LogAtWarning("Mempool file %s is not a file: %s. Move it away so that the mempool can be kept.",
                         fs::PathToUtf8(dump_path), "the mempool is not saved");
            return fail(fs::PathToUtf8(dump_path) +
                        " is not a file; move it away so that the mempool can be kept");
        case compat::FileInstall::NotOwn: {
            // Not the file this node read or wrote there: it stays.
            const std::string text{NotOwnRefusal(dump_path)};
            LogAtWarning("%s", text);
            return fail(text);
        }
        case compat::FileInstall::Failed:
            throw std::runtime_error("Renaming " + fs::PathToUtf8(temp_path) + " to " +
                                     fs::PathToUtf8(dump_path) + " failed: " + SystemErrorText(errno));
        }
        const auto last{std::chrono::steady_clock::now()};
        LogAtInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file\n",
                  SecondsBetween(start, mid), SecondsBetween(mid, last), fs::file_size(dump_path));
    } catch (const std::exception& e) {
        LogAtInfo("Failed to dump mempool: %s. Continuing anyway.\n", e.what());
        file.Close();
        // Only the file this dump created goes, while it has its own name.
        std::error_code ignored;
        if (!renamed) fs::remove(temp_path, ignored);
        return fail(e.what());
    }
    return true;
}

bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, const MempoolAcceptFn& accept,
                 const util::SignalInterrupt& interrupt, ImportMempoolOptions&& opts)
{
    if (load_path.empty()) return false;
    const std::string path_text{fs::PathToUtf8(opts.shown_path.empty() ? load_path : opts.shown_path)};
    int64_t succeeded{0}, failed{0}, expired{0}, already_there{0}, unbroadcast{0}, deltas_taken{0};
    // What the caller shows: the file, the cause, and what was taken.
    const auto fail = [&](const std::string& cause) {
        if (opts.failure) {
            *opts.failure = tinyformat::FormatToString("Unable to import mempool file %s: %s. %d "
                                                       "transactions and %d fee deltas were taken before the "
                                                       "failure.",
                                                       path_text, cause, succeeded, deltas_taken);
        }
        return false;
    };

    if (WarnIfNotAFile(load_path, "the mempool is not loaded from it", opts.shown_path)) {
        if (opts.file_found) *opts.file_found = true;
        return fail("it is not a file");
    }
    std::FILE* const opened{opts.mockable_fopen_function(load_path, "rb")};
    // The file judged: an unreadable one is moved aside only while it is at the name.
    const std::optional<compat::FileIdentity> read{opened ? compat::IdentityOfDescriptor(::fileno(opened))
                                                          : std::nullopt};
    AutoFile file{opened};
    // A file that is there but cannot be opened is found too.
    if (opts.file_found) *opts.file_found = !file.IsNull() || errno != ENOENT;
    if (file.IsNull()) {
        const std::string cause{SystemErrorText(errno)};
        LogAtInfo("Failed to open mempool file %s: %s. Continuing anyway.\n", path_text, cause);
        return fail("it cannot be opened (" + cause + ")");
    }

    const auto now{NodeClock::now()};
    const int64_t now_seconds{
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
    // Entry times at or before this are expired; the difference is taken in
    // nanoseconds and cut toward zero to whole seconds.
    const int64_t expiry_limit{
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() -
                                                         std::chrono::seconds{pool.Options().expiry_seconds})
            .count()};
    try {
        uint64_t version{0};
        if (!ReadHeader(file, version)) {
            const std::string cause{
                tinyformat::FormatToString("its version %u is not one this program reads", version)};
            LogAtInfo("Failed to deserialize mempool data on file %s: %s. Continuing anyway.\n", path_text,
                      cause);
            file.Close();
            if (!opts.saved_path.empty())
                KeepUnreadableMempoolFile(load_path, opts.saved_path, opts.shown_path, read);
            return fail(cause);
        }
        uint64_t total;
        file >> total;
        LogAtInfo("Loading %u mempool transactions from file %s...\n", total, path_text);
        int64_t last_tenth{0};
        for (uint64_t i = 0; i < total; ++i) {
            const auto percentage{
                static_cast<int64_t>(static_cast<double>(i) * 100.0 / static_cast<double>(total))};
            if (percentage / 10 > last_tenth) {
                LogAtInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n",
                          percentage, i, total - i);
                last_tenth = percentage / 10;
            }
            CTransactionRef tx;
            int64_t time;
            int64_t delta;
            file >> TX_FORM_WITNESS(tx);
            file >> time;
            file >> delta;
            if (opts.use_current_time) time = now_seconds;
            // Applied before the expiry test: the delta outlives the entry.
            if (delta != 0 && opts.apply_fee_delta_priority) {
                pool.PrioritiseTransaction(tx->GetHash(), delta);
                ++deltas_taken;
            }
            if (time > expiry_limit) {
                if (accept(tx, time)) {
                    ++succeeded;
                } else if (pool.exists(tx->GetHash())) {
                    ++already_there;
                } else {
                    ++failed;
                }
            } else {
                ++expired;
            }
            if (interrupt.IsSet()) return fail("the load was interrupted by a shutdown");
        }

        std::map<Txid, CAmount> deltas;
        file >> deltas;
        if (opts.apply_fee_delta_priority) {
            for (const auto& [txid, delta] : deltas) {
                pool.PrioritiseTransaction(txid, delta);
                ++deltas_taken;
            }
        }

        std::set<Txid> unbroadcast_txids;
        file >> unbroadcast_txids;
        if (opts.apply_unbroadcast_set) {
            unbroadcast = static_cast<int64_t>(unbroadcast_txids.size());
            for (const Txid& txid : unbroadcast_txids) {
                // Added only while the transaction is still there.
                pool.AddUnbroadcastTx(txid);
            }
        }
    } catch (const std::exception& e) {
        LogAtInfo("Failed to deserialize mempool data on file %s: %s. Continuing anyway.\n", path_text,
                  e.what());
        file.Close();
        if (!opts.saved_path.empty())
            KeepUnreadableMempoolFile(load_path, opts.saved_path, opts.shown_path, read);
        return fail(tinyformat::FormatToString("it is damaged or cut short (%s)", e.what()));
    }
    LogAtInfo(
        "Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i "
        "waiting for initial broadcast\n",
        succeeded, failed, expired, already_there, unbroadcast);
    return true;
}

bool MempoolPersistenceEnabled(const ArgsManager& args)
{
    return args.GetBoolOption("-persistmempool", true);
}

fs::path MempoolFilePath(const ArgsManager& args) { return args.GetNetworkDataDir() / "mempool.dat"; }

} // namespace node
