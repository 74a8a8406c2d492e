#ifndef ZARNOCK_NODE_BLOCKSTORAGE_DISK_SPACE_TEXT_H
#define ZARNOCK_NODE_BLOCKSTORAGE_DISK_SPACE_TEXT_H

#include <util/files/fs.h>
#include <util/strings/translation.h>

namespace node {

//! "Disk space is too low!", naming the folder that is short of space and
//! the way out.
bilingual_str DiskSpaceTooLow(const fs::path& folder);

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_DISK_SPACE_TEXT_H
