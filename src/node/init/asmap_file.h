// Where -asmap takes the map from: no map when the option is not given or
// negated, the map embedded in the program for its boolean form, else the
// file it names. Start-up reads that file at every start, so it is one of
// the node's own files too.
#ifndef ZARNOCK_NODE_INIT_ASMAP_FILE_H
#define ZARNOCK_NODE_INIT_ASMAP_FILE_H

#include <node/interfaces/chain.h>
#include <util/files/fs.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

class ArgsManager;

namespace node {

//! Whether -asmap asks for a map at all: given and not negated.
bool AsmapRequested(const ArgsManager& args);

/** The absolute path of the map file that -asmap names, a relative one
 *  under the network data directory; none when no map is asked for or the
 *  option has its boolean form (no value, or "1"), which uses the embedded
 *  map. */
std::optional<fs::path> AsmapFilePath(const ArgsManager& args);

/** Writes `data` as the map file `target` (absolute) that a caller asked
 *  for: refused first, before anything is written, where the node must not
 *  write (ExportDestinationRefusal against `kept`); else written to a fresh
 *  file beside `target`, synced, given the name `target` and the directory
 *  synced, so that a crash or a failed write leaves the old file or the new
 *  one whole. An earlier regular file at `target` is replaced; anything else
 *  put at that name while the map was written is left as it is. Throws the
 *  texts of the command, with the file, the cause and the way out; the
 *  temporary file is removed on every failure. */
void WriteAsmapExport(const fs::path& target, std::span<const std::byte> data,
                      const std::vector<interfaces::NodeFile>& kept);

} // namespace node

#endif // ZARNOCK_NODE_INIT_ASMAP_FILE_H
