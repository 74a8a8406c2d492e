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
/** The wallets under `wallet_dir`, as (relative path, "bdb" or "sqlite"),
 *  in the order of the directory walk. */
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

} // namespace wallet

#endif // ZARNOCK_WALLET_DB_DBFILES_H
