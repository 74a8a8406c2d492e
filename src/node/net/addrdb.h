// The peers file and the anchors file of the network data directory. Both
// share one envelope: the network's message start, the body, and the double
// SHA-256 of those two. A save never leaves a torn file: the new content is
// written beside the target, forced to disk and renamed over it.
#ifndef ZARNOCK_NODE_NET_ADDRDB_H
#define ZARNOCK_NODE_NET_ADDRDB_H

#include <common/net/protocol.h>
#include <util/base/result.h>

#include <exception>
#include <util/files/fs.h>
#include <memory>
#include <vector>

class AddrMan;
class ArgsManager;
class DataStream;
class NetGroupManager;

/** The file to read does not exist. */
class DbNotFoundError : public std::exception
{
};

/** "peers.dat" in the network data directory. */
fs::path PeersPath(const ArgsManager& args);
/** Where a peers file of a too new format is kept aside: "peers.dat.bak"
 *  (or, when that name is taken, a free name after it, see MoveAside). */
fs::path PeersBackupPath(const ArgsManager& args);
/** "anchors.dat" in the network data directory. */
fs::path AnchorsPath(const ArgsManager& args);

/** Writes "peers.dat" in the network data directory; false on any failure
 *  (logged), the previous file unchanged then. */
bool SaveAddrman(const ArgsManager& args, const AddrMan& addrman);

/**
 * The node's address manager from "peers.dat": a new one (and a new file)
 * when the file does not exist or has a too new format (the old one moved
 * aside to "peers.dat.bak", or a free name after it, never over another
 * file); an error when the file is unreadable or damaged, or of a too new
 * format and cannot be moved aside, which is then left as it is.
 */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

/** Reads a message start and a body (no checksum) from memory into `addrman`;
 *  throws like the file reader. */
void ReadAddrmanStream(AddrMan& addrman, DataStream& stream);

/** Writes the anchors file; failures are logged. */
void DumpAnchors(const fs::path& anchors_path, const std::vector<CAddress>& anchors);

/** The anchors of the file, none when it is missing or not valid. A file
 *  read whole as the node's is removed; one that does not read as the
 *  node's (damaged, or anyone's file put at the name) is moved aside to a
 *  free "anchors.dat.bak[.N]" name, logged; one that cannot be read, or is
 *  no regular file, is left. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_path);

#endif // ZARNOCK_NODE_NET_ADDRDB_H
