#include <node/init/reindex_marker.h>

#include <compat/files.h>
#include <node/kvstore/held_store.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>

#include <cstdio>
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
    std::error_code ec;
    return fs::exists(MarkerFolder(args).File(REINDEX_PENDING_MARKER), ec) && !ec;
}

bool MarkReindexPending(const ArgsManager& args)
{
    const HeldFolderPlace place{MarkerFolder(args)};
    const fs::path shown{place.CurrentPath() / REINDEX_PENDING_MARKER};
    std::FILE* const file{fs::OpenFile(place.File(REINDEX_PENDING_MARKER), "wb")};
    if (file == nullptr) {
        LogAtError("Cannot create %s\n", fs::PathToUtf8(shown));
        return false;
    }
    const bool committed{FileCommit(file)};
    const bool closed{std::fclose(file) == 0};
    if (!committed || !closed || !compat::SyncDirectory(fs::PathToUtf8(place.Through()))) {
        LogAtError("Cannot commit %s\n", fs::PathToUtf8(shown));
        return false;
    }
    return true;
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
