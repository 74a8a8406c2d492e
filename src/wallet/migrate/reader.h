// The reader of legacy wallet files: B-tree database files, format version
// 9, holding one subdatabase "main" whose key/value pairs are the wallet's
// records. Read whole, checked strictly, never written.
#ifndef ZARNOCK_WALLET_MIGRATE_READER_H
#define ZARNOCK_WALLET_MIGRATE_READER_H

#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <util/files/fs.h>

#include <functional>
#include <map>

namespace wallet {

/** Key bytes to value bytes, ordered byte by byte as unsigned values (a key
 *  that is a prefix of another first); every buffer is wiped when freed.
 *  The comparison is transparent so that prefixes can bound a range. */
using BerkeleyROData = std::map<SerializeData, SerializeData, std::less<>>;

/**
 * Reads every live key/value pair of the "main" subdatabase of the file
 * into `records` (a key read a second time keeps its first value). Throws
 * std::runtime_error with the reader's message on the first violation of
 * the format, and the file stream's error for a short or failed read; what
 * was inserted before the failure stays in `records` for the caller to
 * discard. Each page is visited at most once, so no file can make the walk
 * loop or repeat work. With `identity`, the identity (device and inode) of
 * the file that was read goes there.
 */
void ReadBerkeleyFile(const fs::path& file_path, BerkeleyROData& records,
                      compat::FileIdentity* identity = nullptr);

} // namespace wallet

#endif // ZARNOCK_WALLET_MIGRATE_READER_H
