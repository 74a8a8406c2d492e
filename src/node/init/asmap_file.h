// Where -asmap takes the map from: no map when the option is not given or
// negated, the map embedded in the program for its boolean form, else the
// file it names. Start-up reads that file at every start, so it is one of
// the node's own files too.
#ifndef ZARNOCK_NODE_INIT_ASMAP_FILE_H
#define ZARNOCK_NODE_INIT_ASMAP_FILE_H

#include <util/files/fs.h>

#include <optional>

class ArgsManager;

namespace node {

//! Whether -asmap asks for a map at all: given and not negated.
bool AsmapRequested(const ArgsManager& args);

/** The absolute path of the map file that -asmap names, a relative one
 *  under the network data directory; none when no map is asked for or the
 *  option has its boolean form (no value, or "1"), which uses the embedded
 *  map. */
std::optional<fs::path> AsmapFilePath(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_INIT_ASMAP_FILE_H
