/*
 * Keeps the record that ties a snapshot chainstate folder to its base block, and finds that folder
 * again. WriteSnapshotBaseBlockhash puts the hash into the folder; at a later start
 * SnapshotChainstateDir looks for the folder and ReadSnapshotBaseBlockhash gets the hash back.
 * File operations go through a ChainstateFolderPlace, which keeps two names apart: Through() for
 * the operations and Shown() for messages. A missing folder or record gives the readers an empty
 * result, while a failed write comes back as an error with its cause.
 */
#include <node/validation/snapshot_dir.h>

#include <consensus/serialize/streams.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

namespace node {

// Members are initialised in the order of their declaration, and m_through has to come last
// because it is taken from m_place.
ChainstateFolderPlace::ChainstateFolderPlace(const fs::path& path)
    : m_path{path}, m_place{HeldStorePlace::Find(path.parent_path(), path)},
      m_through{m_place ? fs::path{m_place->Through()} : path}
{}

fs::path ChainstateFolderPlace::Shown() const { return m_place ? m_place->CurrentPath() : m_path; }

std::optional<fs::path> SnapshotChainstateDir(const fs::path& data_dir)
{
    const fs::path path{data_dir / fs::path{tinyformat::FormatToString("chainstate%s", SNAPSHOT_DIR_SUFFIX)}};
    std::error_code ec;
    // With an error code passed, exists() reports a failed look as false instead of throwing. The
    // result is the plain path, not Through(), so a caller that works inside the folder wraps it
    // in a ChainstateFolderPlace again.
    if (fs::exists(ChainstateFolderPlace{path}.Through(), ec)) return path;
    return std::nullopt;
}

std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chaindir)
{
    const ChainstateFolderPlace folder{chaindir};
    std::error_code ec;
    if (!fs::exists(folder.Through(), ec)) {
        LogAtWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s",
                     fs::PathToUtf8(folder.Shown()));
        return std::nullopt;
    }
    const fs::path path{folder.Through() / SNAPSHOT_BASE_BLOCKHASH_FILE};
    const std::string shown{fs::PathToUtf8(folder.Shown() / SNAPSHOT_BASE_BLOCKHASH_FILE)};
    if (!fs::exists(path, ec)) {
        // The node does not load such a folder as a chainstate; nothing
        // removes it either, so the warning comes at every start.
        LogAtWarning("[snapshot] snapshot chainstate folder %s holds no %s file (a snapshot load that did "
                     "not complete, or a file removed): the node ignores it; remove the folder %s to be rid "
                     "of it, and call loadtxoutset again if you want the snapshot",
                     fs::PathToUtf8(folder.Shown()), SNAPSHOT_BASE_BLOCKHASH_FILE,
                     fs::PathToUtf8(folder.Shown()));
        return std::nullopt;
    }
    AutoFile file{fs::OpenFile(path, "rb")};
    if (file.IsNull()) {
        LogAtWarning("[snapshot] failed to open base blockhash file for reading: %s", shown);
        return std::nullopt;
    }
    uint256 hash;
    file.read(std::as_writable_bytes(std::span{hash.begin(), hash.end()}));
    const int64_t position{file.tell()};
    // The position is 32 after the read, so a file of 33 bytes warns here, yet the hash from its
    // first 32 bytes is still returned.
    if (file.size() > position) {
        LogAtWarning("[snapshot] unexpected trailing data in %s", shown);
    }
    file.Close();
    return hash;
}

namespace {
util::Error NotWrittenError(const std::string& file, const std::string& cause)
{
    return util::Error{BilingualFromText(
        tinyformat::FormatToString("could not write the snapshot base blockhash file %s: %s", file, cause))};
}

std::string ErrnoText(int error)
{
    // The callers clear errno before the step they report on, so zero means that the step left no
    // error number.
    if (error == 0) return "the system gave no reason";
    return std::error_code{error, std::generic_category()}.message();
}
} // namespace

util::Result<void> WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    Assert(snapshot_chainstate.m_from_snapshot_blockhash);
    const fs::path chaindir{snapshot_chainstate.StoragePath()};
    Assert(!chaindir.empty());
    const ChainstateFolderPlace folder{chaindir};
    const fs::path path{folder.Through() / SNAPSHOT_BASE_BLOCKHASH_FILE};
    const std::string shown{fs::PathToUtf8(folder.Shown() / SNAPSHOT_BASE_BLOCKHASH_FILE)};
    // A temporary without a name until it is complete, then under a name no
    // entry had: nothing that stands beside the file is written through or
    // removed, and a write ended by a kill leaves nothing.
    fs::path tmp_path;
    errno = 0;
    // The raw stream is kept beside its owner because NameTemporaryFile takes the stream itself;
    // it must not be used after file.Close().
    std::FILE* const stream{CreateUnnamedTemporaryFileBeside(path, tmp_path)};
    AutoFile file{stream};
    if (file.IsNull()) {
        const int error{errno};
        LogAtError("[snapshot] failed to open base blockhash file for writing: %s", shown);
        return NotWrittenError(shown, ErrnoText(error));
    }
    const uint256& hash{*snapshot_chainstate.m_from_snapshot_blockhash};
    file.write(std::as_bytes(std::span{hash.begin(), hash.end()}));
    errno = 0;
    // The bytes are forced to disk before the file is named, so the name is not given to a record
    // that failed to reach the disk.
    const bool synced{file.FlushToDisk() && NameTemporaryFile(stream, path, tmp_path)};
    const int sync_error{errno};
    // Close() stands first so that it runs even when the sync failed. Its errno could hide the
    // first cause, hence the copy above: a sync that failed with 28 followed by a Close() that
    // sets 5 is reported as 28.
    if (file.Close() != 0 || !synced) {
        const int error{sync_error != 0 ? sync_error : errno};
        LogAtError("[snapshot] failed to close base blockhash file %s after writing", shown);
        std::error_code ec;
        // An empty tmp_path means that the temporary has no name, so there is no entry to remove.
        if (!tmp_path.empty()) fs::remove(tmp_path, ec);
        return NotWrittenError(shown, ErrnoText(error));
    }
    // The install removes the temporary whatever comes of it, and never
    // replaces what is not a regular file.
    errno = 0;
    if (const compat::FileInstall installed{InstallTemporaryFile(tmp_path, path)};
        installed != compat::FileInstall::Installed) {
        const int error{errno};
        LogAtError("[snapshot] failed to close base blockhash file %s after writing", shown);
        return NotWrittenError(shown, installed == compat::FileInstall::Failed
                                          ? ErrnoText(error)
                                          : "something that is not a file of the node's is at its name");
    }
    return {};
}

} // namespace node
