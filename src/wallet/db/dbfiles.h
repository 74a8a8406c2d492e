#ifndef ZARNOCK_WALLET_DB_DBFILES_H
#define ZARNOCK_WALLET_DB_DBFILES_H

#include <util/files/fs.h>

#include <string>
#include <utility>
#include <vector>

namespace wallet {

/** The legacy data file of a wallet path: the path itself when it names an
 *  existing regular file (links followed), else the path joined with "wallet.dat". */
fs::path BDBFilePath(const fs::path& wallet_path);
/** The SQLite data file of a wallet path: always the path joined with "wallet.dat". */
fs::path SQLiteFilePath(const fs::path& wallet_path);
/** Whether the file is a legacy B-tree file (at least 4096 bytes, magic at offset 12). */
bool IsBDBFile(const fs::path& path);
/** Whether the file is an SQLite wallet file of the selected network. */
bool IsSQLiteFile(const fs::path& path);
/** Whether the file is an SQLite file holding no table: no more than its
 *  header, or a first page whose schema lists nothing. */
bool IsSQLiteFileWithoutTables(const fs::path& path);
//! Whether a walk of the wallet directory goes into linked folders.
enum class FolderLinks {
    Kept,     //!< a link to a folder is listed, never entered (the listing users see)
    Followed, //!< entered too, each folder once however many paths reach it
};

/** The wallets under `wallet_dir`, as (relative path, "bdb" or "sqlite"),
 *  in the order of the directory walk. With FolderLinks::Followed the walk
 *  also enters linked folders, so that every wallet a name can reach is
 *  listed (a folder that a link, a bind mount or a loop reaches again is
 *  listed under each path and entered once). */
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir,
                                                            FolderLinks links = FolderLinks::Kept);

} // namespace wallet

#endif // ZARNOCK_WALLET_DB_DBFILES_H
