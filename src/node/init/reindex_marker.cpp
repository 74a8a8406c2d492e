#include <node/init/reindex_marker.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <node/kvstore/held_store.h>
#include <node/validation/recycle_check.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>

#include <exception>
#include <ios>
#include <span>
#include <system_error>

namespace node {

namespace {

//! The marker is made, read and removed in the data directory this process
//! locked, wherever it lies now: another node's folder put under its name
//! is never marked nor cleared.
HeldFolderPlace MarkerFolder(const ArgsManager& args) { return HeldFolderPlace{args.GetNetworkDataDir()}; }

} // namespace

bool ReindexPending(const ArgsManager& args)
{
    // The entry itself: a link there (to nothing, say) is no marker of the
    // node's, and is told where the marker is read.
    std::error_code ec;
    return fs::exists(fs::symlink_status(MarkerFolder(args).File(REINDEX_PENDING_MARKER), ec)) && !ec;
}

bool RebuildRecorded(const ArgsManager& args)
{
    std::error_code error;
    return ReindexPending(args) ||
           (fs::exists(args.GetNetworkDataDir() / RECYCLE_CORRUPT_MARKER_FILE, error) &&
            GetChainParams().GetConsensus().recycling_enabled);
}

bool MarkReindexPending(const ArgsManager& args, const std::optional<kernel::WipedIndexRecord>& wiped)
{
    const HeldFolderPlace place{MarkerFolder(args)};
    const fs::path shown{place.CurrentPath() / REINDEX_PENDING_MARKER};
    DataStream stream;
    if (wiped) stream << *wiped;
    const std::string data{reinterpret_cast<const char*>(stream.data()), stream.size()};
    // A whole new file renamed into place: a link or another name of a
    // file at the marker's name is replaced, never written through.
    if (!compat::ReplaceFileContents(fs::PathToUtf8(place.File(REINDEX_PENDING_MARKER)), data, 0600)) {
        LogAtError("Cannot create %s: %s\n", fs::PathToUtf8(shown), SystemErrorText(errno));
        return false;
    }
    if (!compat::SyncDirectory(fs::PathToUtf8(place.Through()))) {
        LogAtError("Cannot commit %s\n", fs::PathToUtf8(shown));
        return false;
    }
    return true;
}

std::optional<kernel::WipedIndexRecord> ReadReindexPendingRecord(const ArgsManager& args,
                                                                 std::string& unreadable)
{
    unreadable.clear();
    const HeldFolderPlace place{MarkerFolder(args)};
    const fs::path marker{place.File(REINDEX_PENDING_MARKER)};
    std::error_code ec;
    const fs::file_status status{fs::symlink_status(marker, ec)};
    if (!fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status)) {
        unreadable = "it is a link, not the node's own file";
        return std::nullopt;
    }
    if (!fs::is_regular_file(status)) {
        unreadable = "it is no regular file";
        return std::nullopt;
    }
    const auto [read, bytes]{ReadWholeFile(marker, 1 << 20)};
    if (!read) {
        unreadable = SystemErrorText(errno);
        return std::nullopt;
    }
    // Empty: no complete index was wiped (or an earlier build wrote it).
    if (bytes.empty()) return std::nullopt;
    try {
        DataStream stream{std::span{reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}};
        kernel::WipedIndexRecord record;
        stream >> record;
        if (!stream.empty()) throw std::ios_base::failure{"bytes after the record"};
        return record;
    } catch (const std::exception& e) {
        unreadable = e.what();
        return std::nullopt;
    }
}

void ClearReindexPending(const ArgsManager& args)
{
    const HeldFolderPlace place{MarkerFolder(args)};
    const fs::path shown{place.CurrentPath() / REINDEX_PENDING_MARKER};
    std::error_code ec;
    if (!fs::remove(place.File(REINDEX_PENDING_MARKER), ec)) {
        if (ec) LogAtError("Cannot remove %s: %s\n", fs::PathToUtf8(shown), ec.message());
        return;
    }
    if (!compat::SyncDirectory(fs::PathToUtf8(place.Through()))) {
        LogAtError("Cannot commit the removal of %s\n", fs::PathToUtf8(shown));
    }
}

} // namespace node
