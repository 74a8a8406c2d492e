#include <node/init/recycle_mode_probe.h>

#include <node/blockstorage/block_tree_db.h>
#include <node/coins/txdb.h>
#include <node/kvstore/dbwrapper.h>
#include <node/kvstore/held_store.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <util/files/path_text.h>

namespace node {
namespace {

constexpr size_t PROBE_CACHE_BYTES{1 << 20};
constexpr uint8_t BLOCK_ENTRY_PREFIX{'b'};

//! A probe of a store below the locked data folder goes through that
//! folder as held, as the store's opening does.
DBParams ProbeParams(const fs::path& directory)
{
    return DBParams{.path = directory,
                    .cache_size = PROBE_CACHE_BYTES,
                    .open_existing_only = true,
                    .locked_folder = directory.parent_path()};
}

/** Whether the store folder holds a CURRENT file: below a locked folder the
 *  store folder found there as held, never the path, which may lead to
 *  another node's folder by now. A link on the way counts as a store, so
 *  that the probe's opening refuses it with its text. */
bool HasStoreFile(const fs::path& directory)
{
    std::error_code ec;
    std::optional<HeldStorePlace> place{HeldStorePlace::Find(directory.parent_path(), directory)};
    if (!place) return fs::is_regular_file(directory / "CURRENT", ec);
    switch (place->Reach(/*create=*/false)) {
    case HeldStorePlace::Reached::Held:
        return fs::is_regular_file(fs::path{place->Through()} / "CURRENT", ec);
    case HeldStorePlace::Reached::Link:
        return true;
    default:
        return false;
    }
}

bool IsBlockFileName(const std::string& name)
{
    return (name.starts_with("blk") || name.starts_with("rev")) && name.ends_with(".dat");
}

/** Whether the file holds a byte other than zero (block files are
 *  preallocated with zeros before anything is written). */
bool HoldsData(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    std::array<char, 65536> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            if (buffer[static_cast<size_t>(i)] != 0) return true;
        }
    }
    return false;
}

} // namespace

RecordedRecycleMode ProbeRecordedRecycleMode(const fs::path& directory)
{
    if (!HasStoreFile(directory)) return {};
    const CDBWrapper store{ProbeParams(directory)};
    if (store.IsEmpty()) return {};
    return RecordedRecycleMode{.present = true, .mode = CCoinsViewDB::ReadRecycleMode(store)};
}

bool HasBlockHistory(const fs::path& block_tree_dir, const fs::path& blocks_dir)
{
    if (DatabaseHasKeyPrefix(block_tree_dir, BLOCK_ENTRY_PREFIX)) return true;
    // The blocks folder as locked, wherever it lies now.
    const HeldFolderPlace blocks{blocks_dir};
    std::error_code ec;
    for (fs::directory_iterator it{blocks.Through(), ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name{fs::PathText(it->path().filename()).value_or("")};
        if (IsBlockFileName(name) && it->is_regular_file(ec) && HoldsData(it->path())) return true;
    }
    return false;
}

bool BlockTreeRecordsPruning(const fs::path& block_tree_dir)
{
    const kernel::BlockTreeDB tree{ProbeParams(block_tree_dir)};
    bool pruned{false};
    return tree.ReadFlagValue("prunedblockfiles", pruned) && pruned;
}

} // namespace node
