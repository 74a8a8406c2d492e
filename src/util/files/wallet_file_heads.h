// How the first bytes of a file tell that it is a database file a wallet
// may be kept in, for the code that must never replace one, whichever layer
// it is in.
#ifndef ZARNOCK_UTIL_FILES_WALLET_FILE_HEADS_H
#define ZARNOCK_UTIL_FILES_WALLET_FILE_HEADS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

//! The first bytes of every SQLite database file, a wallet's among them.
inline constexpr std::string_view SQLITE_FILE_HEADER{"SQLite format 3\0", 16};

//! Whether `name` is a wallet's database file name (wallet.dat, or its
//! -journal, -wal or -shm side file).
constexpr bool IsWalletDatabaseFileName(std::string_view name)
{
    return name == "wallet.dat" || name == "wallet.dat-journal" || name == "wallet.dat-wal" ||
           name == "wallet.dat-shm";
}

/** Whether `name` is one of the records the wallets keep beside a wallet's
 *  database and read back at a later load: the mark of a database being
 *  made (wallet.dat-creation), the mark of a restore under way
 *  (.restore-mark), and a migration's legacy file set aside, its record and
 *  the notes naming its extra wallets. */
constexpr bool IsWalletRecordFileName(std::string_view name)
{
    return name == "wallet.dat-creation" || name == ".restore-mark" || name.ends_with(".migrating") ||
           name.ends_with(".migrating.record") || name.ends_with(".migration-extra");
}

//! How many first bytes IsLegacyWalletHead needs to look at.
inline constexpr size_t LEGACY_WALLET_HEAD_SIZE{16};

/** Whether a file of `size` bytes that begins with `head` is a legacy
 *  wallet file: at least one 4096-byte page, with the magic number at
 *  offset 12 in either byte order (62 31 05 00 written little-endian,
 *  00 05 31 62 big-endian). */
constexpr bool IsLegacyWalletHead(std::string_view head, uint64_t size)
{
    if (size < 4096 || head.size() < LEGACY_WALLET_HEAD_SIZE) return false;
    const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(head[i])}; };
    const uint32_t magic{byte(12) | byte(13) << 8 | byte(14) << 16 | byte(15) << 24};
    return magic == 0x00053162 || magic == 0x62310500;
}

} // namespace util

#endif // ZARNOCK_UTIL_FILES_WALLET_FILE_HEADS_H
