#include <node/validation/snapshot_dir.h>

#include <consensus/serialize/streams.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <cstdio>
#include <span>
#include <system_error>

namespace node {

std::optional<fs::path> SnapshotChainstateDir(const fs::path& data_dir)
{
    const fs::path path{data_dir / fs::path{tinyformat::FormatToString("chainstate%s", SNAPSHOT_DIR_SUFFIX)}};
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    return std::nullopt;
}

std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chaindir)
{
    std::error_code ec;
    if (!fs::exists(chaindir, ec)) {
        LogAtWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s",
                     fs::PathToUtf8(chaindir));
        return std::nullopt;
    }
    const fs::path path{chaindir / SNAPSHOT_BASE_BLOCKHASH_FILE};
    if (!fs::exists(path, ec)) {
        LogAtWarning(
            "[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. "
            "Try deleting %s and calling loadtxoutset again?",
            fs::PathToUtf8(chaindir), fs::PathToUtf8(path));
        return std::nullopt;
    }
    AutoFile file{fs::OpenFile(path, "rb")};
    if (file.IsNull()) {
        LogAtWarning("[snapshot] failed to open base blockhash file for reading: %s", fs::PathToUtf8(path));
        return std::nullopt;
    }
    uint256 hash;
    file.read(std::as_writable_bytes(std::span{hash.begin(), hash.end()}));
    const int64_t position{file.tell()};
    if (file.size() > position) {
        LogAtWarning("[snapshot] unexpected trailing data in %s", fs::PathToUtf8(path));
    }
    file.Close();
    return hash;
}

bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    Assert(snapshot_chainstate.m_from_snapshot_blockhash);
    const fs::path chaindir{snapshot_chainstate.StoragePath()};
    Assert(!chaindir.empty());
    const fs::path path{chaindir / SNAPSHOT_BASE_BLOCKHASH_FILE};
    // A temporary without a name until it is complete, then under a name no
    // entry had: nothing that stands beside the file is written through or
    // removed, and a write ended by a kill leaves nothing.
    fs::path tmp_path;
    std::FILE* const stream{CreateUnnamedTemporaryFileBeside(path, tmp_path)};
    AutoFile file{stream};
    if (file.IsNull()) {
        LogAtError("[snapshot] failed to open base blockhash file for writing: %s", fs::PathToUtf8(path));
        return false;
    }
    const uint256& hash{*snapshot_chainstate.m_from_snapshot_blockhash};
    file.write(std::as_bytes(std::span{hash.begin(), hash.end()}));
    const bool synced{file.FlushToDisk() && NameTemporaryFile(stream, path, tmp_path)};
    if (file.Close() != 0 || !synced) {
        LogAtError("[snapshot] failed to close base blockhash file %s after writing", fs::PathToUtf8(path));
        std::error_code ec;
        if (!tmp_path.empty()) fs::remove(tmp_path, ec);
        return false;
    }
    // The install removes the temporary whatever comes of it, and never
    // replaces what is not a regular file.
    if (InstallTemporaryFile(tmp_path, path) != compat::FileInstall::Installed) {
        LogAtError("[snapshot] failed to close base blockhash file %s after writing", fs::PathToUtf8(path));
        return false;
    }
    return true;
}

} // namespace node
