#include <node/init/reindex_marker.h>

#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <node/kvstore/held_store.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>

#include <array>
#include <cstdio>
#include <exception>
#include <ios>
#include <system_error>
#include <vector>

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

bool MarkReindexPending(const ArgsManager& args, const std::optional<kernel::WipedIndexRecord>& wiped)
{
    const HeldFolderPlace place{MarkerFolder(args)};
    const fs::path shown{place.CurrentPath() / REINDEX_PENDING_MARKER};
    std::FILE* const file{fs::OpenFile(place.File(REINDEX_PENDING_MARKER), "wb")};
    if (file == nullptr) {
        LogAtError("Cannot create %s\n", fs::PathToUtf8(shown));
        return false;
    }
    DataStream stream;
    if (wiped) stream << *wiped;
    const bool written{stream.empty() || std::fwrite(stream.data(), 1, stream.size(), file) == stream.size()};
    const bool committed{written && FileCommit(file)};
    const bool closed{std::fclose(file) == 0};
    if (!committed || !closed || !compat::SyncDirectory(fs::PathToUtf8(place.Through()))) {
        LogAtError("Cannot commit %s\n", fs::PathToUtf8(shown));
        return false;
    }
    return true;
}

std::optional<kernel::WipedIndexRecord> ReadReindexPendingRecord(const ArgsManager& args)
{
    const HeldFolderPlace place{MarkerFolder(args)};
    std::FILE* const file{fs::OpenFile(place.File(REINDEX_PENDING_MARKER), "rb")};
    if (file == nullptr) return std::nullopt;
    std::vector<std::byte> bytes;
    std::array<std::byte, 4096> chunk;
    for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    const bool failed{std::ferror(file) != 0};
    std::fclose(file);
    if (failed || bytes.empty()) return std::nullopt;
    try {
        DataStream stream{bytes};
        kernel::WipedIndexRecord record;
        stream >> record;
        if (!stream.empty()) throw std::ios_base::failure{"bytes after the record"};
        return record;
    } catch (const std::exception& e) {
        LogAtWarning(
            "The record of the block index in %s cannot be read (%s); the rebuild goes on without it",
            fs::PathToUtf8(place.CurrentPath() / REINDEX_PENDING_MARKER), e.what());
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
