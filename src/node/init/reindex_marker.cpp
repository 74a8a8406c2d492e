#include <node/init/reindex_marker.h>

#include <compat/files.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>

#include <cstdio>
#include <system_error>

namespace node {

namespace {

fs::path MarkerPath(const ArgsManager& args) { return args.GetNetworkDataDir() / REINDEX_PENDING_MARKER; }

} // namespace

bool ReindexPending(const ArgsManager& args)
{
    std::error_code ec;
    return fs::exists(MarkerPath(args), ec) && !ec;
}

bool MarkReindexPending(const ArgsManager& args)
{
    const fs::path path{MarkerPath(args)};
    std::FILE* const file{fs::OpenFile(path, "wb")};
    if (file == nullptr) {
        LogAtError("Cannot create %s\n", fs::PathToUtf8(path));
        return false;
    }
    const bool committed{FileCommit(file)};
    const bool closed{std::fclose(file) == 0};
    if (!committed || !closed || !compat::SyncDirectory(fs::PathToUtf8(args.GetNetworkDataDir()))) {
        LogAtError("Cannot commit %s\n", fs::PathToUtf8(path));
        return false;
    }
    return true;
}

void ClearReindexPending(const ArgsManager& args)
{
    const fs::path path{MarkerPath(args)};
    std::error_code ec;
    if (!fs::remove(path, ec)) {
        if (ec) LogAtError("Cannot remove %s: %s\n", fs::PathToUtf8(path), ec.message());
        return;
    }
    if (!compat::SyncDirectory(fs::PathToUtf8(args.GetNetworkDataDir()))) {
        LogAtError("Cannot commit the removal of %s\n", fs::PathToUtf8(path));
    }
}

} // namespace node
