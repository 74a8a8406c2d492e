// The obfuscation key of the blocks directory, stored in its "xor.dat".
//
// A new blocks directory gets a random key (unless the user turned the
// feature off); a directory that already holds data but no key gets zeros,
// so its existing files read as before. A stored key always wins, and a
// stored non-zero key cannot be turned off. The key file is looked at, read
// and stored in the blocks folder this process locked, where the block files
// are reached, whatever has been put under its name since.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_BLOCKSDIR_KEY_H
#define ZARNOCK_NODE_BLOCKSTORAGE_BLOCKSDIR_KEY_H

#include <node/blockstorage/blockmanager_opts.h>
#include <util/files/obfuscation.h>

namespace node {

/** Decides the key (see above). A key file it creates is forced to disk,
 *  with its directory entry, before this returns, so no block byte is ever
 *  written under a key that a crash could lose. Throws std::runtime_error
 *  on a stored non-zero key with xor_blocks off or a failure to store the
 *  key, the stream's std::ios_base::failure when the key file cannot be
 *  read or created, and the file system's error when the directory cannot
 *  be listed. */
Obfuscation InitBlocksdirXorKey(const BlockManagerOpts& opts);

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_BLOCKSDIR_KEY_H
