#include <wallet/db/dbfiles.h>

#include <wallet/db/migration_names.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <compat/files.h>
#include <util/files/path_text.h>
#include <util/files/wallet_file_heads.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace wallet {

fs::path BDBFilePath(const fs::path& wallet_path)
{
    std::error_code ec;
    if (fs::is_regular_file(wallet_path, ec)) return wallet_path;
    return wallet_path / "wallet.dat";
}

fs::path SQLiteFilePath(const fs::path& wallet_path) { return wallet_path / "wallet.dat"; }

namespace {
/** The file's size, or all ones (which passes every minimum) when the query
 *  fails, so that opening and reading the header decide. */
uintmax_t SizeOrAllOnes(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) LogAtWarning("Error reading file_size: %s [%s]\n", ec.message(), fs::PathToUtf8(path));
    return size;
}

/** Whether a file may stand at the path. A path whose state cannot be read
 *  (a loop of symbolic links, a directory that may not be searched) holds
 *  no wallet file that could be opened: no format is recognised there, and
 *  the caller's own message says so, rather than an exception ending the
 *  start-up or the command. */
bool MayExist(const fs::path& path)
{
    std::error_code ec;
    // Only a regular file (or a link leading to one) holds a wallet: a
    // named pipe, whose opening waits for a writer, or a device, is never
    // opened to be looked at.
    return fs::is_regular_file(path, ec) && !ec;
}

/** Up to `size` bytes from the start of the regular file at `path`; none
 *  when no regular file can be opened there. The opening does not wait
 *  and is refused for any other kind, so that an entry made into a named
 *  pipe after MayExist looked at it cannot hold the look up either. */
std::optional<std::string> HeadOf(const fs::path& path, size_t size)
{
    std::string why;
    std::FILE* file{compat::OpenRegularFileForReading(fs::PathToUtf8(path), why)};
    if (!file) return std::nullopt;
    std::string head(size, '\0');
    head.resize(std::fread(head.data(), 1, size, file));
    std::fclose(file);
    return head;
}
} // namespace

bool IsBDBFile(const fs::path& path)
{
    if (!MayExist(path)) return false;
    const uintmax_t size{SizeOrAllOnes(path)};
    if (size < 4096) return false;
    const std::optional<std::string> head{HeadOf(path, util::LEGACY_WALLET_HEAD_SIZE)};
    if (!head || head->size() < util::LEGACY_WALLET_HEAD_SIZE) return false;
    return util::IsLegacyWalletHead(*head, size);
}

bool IsSQLiteFile(const fs::path& path)
{
    if (!MayExist(path)) return false;
    if (SizeOrAllOnes(path) < 512) return false;
    // The magic at the start, the application id at offset 68.
    const std::optional<std::string> head{HeadOf(path, 72)};
    if (!head || head->size() < 72) return false;
    static constexpr char SQLITE_MAGIC[16] = "SQLite format 3";
    if (std::memcmp(head->data(), SQLITE_MAGIC, sizeof(SQLITE_MAGIC)) != 0) return false;
    const MessageStartChars& message_start = GetChainParams().MessageStart();
    return std::memcmp(head->data() + 68, message_start.data(), message_start.size()) == 0;
}

bool IsSQLiteFileWithoutTables(const fs::path& path)
{
    if (!MayExist(path)) return false;
    const uintmax_t size{SizeOrAllOnes(path)};
    // The header, the schema page's own header after it.
    static constexpr size_t HEADER{100};
    static constexpr size_t PAGE_HEADER{8};
    if (size == 0 || size == static_cast<uintmax_t>(-1)) return false;
    const std::optional<std::string> head{HeadOf(path, HEADER + PAGE_HEADER)};
    if (!head) return false;
    std::array<unsigned char, HEADER + PAGE_HEADER> bytes{};
    std::memcpy(bytes.data(), head->data(), head->size());
    const size_t read{head->size()};
    static constexpr char SQLITE_MAGIC[16] = "SQLite format 3";
    if (read < std::min<size_t>(sizeof(SQLITE_MAGIC), size) ||
        std::memcmp(bytes.data(), SQLITE_MAGIC, std::min<size_t>(sizeof(SQLITE_MAGIC), read)) != 0)
        return false;
    // Cut short within the header: no page holds anything yet.
    if (size <= HEADER) return true;
    if (read < bytes.size()) return false;
    // One page only, a table leaf (0x0d) with no cell: the schema is empty.
    const auto be32 = [&](size_t at) {
        return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
               uint32_t{bytes[at + 3]};
    };
    const uint32_t page_size{bytes[16] == 0 && bytes[17] == 1 ? 65536u : (uint32_t{bytes[16]} << 8 | bytes[17])};
    const uint32_t pages{be32(28)};
    const uint32_t cells{uint32_t{bytes[HEADER + 3]} << 8 | bytes[HEADER + 4]};
    return bytes[HEADER] == 0x0d && cells == 0 && pages <= 1 && size <= page_size;
}

std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir, FolderLinks links)
{
    std::vector<std::pair<fs::path, std::string>> paths;
    const bool follow{links == FolderLinks::Followed};
    // The folders entered so far, when links are followed: a link back up
    // the tree would otherwise be entered without end.
    std::set<compat::FileIdentity> entered;
    if (follow) {
        if (const auto top{compat::IdentityOf(wallet_dir.native())}) entered.insert(*top);
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             wallet_dir,
             follow ? fs::directory_options::follow_directory_symlink : fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        assert(!ec); // an error always ends the walk
        try {
            const fs::path path{it->path().lexically_relative(wallet_dir)};
            // An entry whose name is not text is no wallet: a wallet's name
            // is text. Nothing below a folder of such a name is either.
            if (!fs::PathText(path)) {
                it.disable_recursion_pending();
                continue;
            }
            // A file a migration makes for itself (the legacy file set
            // aside, the backup's copy before it gets its name) may hold a
            // whole legacy wallet, keys included: a wallet of its own it is
            // not, and migrating it would make a second set of wallets with
            // the same keys. Listed under no name, whatever it holds.
            // A folder of such a name is the user's: a migration makes none.
            if (IsMigrationOwnEntry(it->path())) continue;
            if (it->status().type() == fs::file_type::directory) {
                if (follow) {
                    const auto folder{compat::IdentityOf(it->path().native())};
                    if (!folder || !entered.insert(*folder).second) it.disable_recursion_pending();
                }
                if (IsBDBFile(BDBFilePath(it->path()))) {
                    paths.emplace_back(path, "bdb");
                } else if (IsSQLiteFile(SQLiteFilePath(it->path()))) {
                    paths.emplace_back(path, "sqlite");
                }
            } else if (it.depth() == 0 && it->symlink_status().type() == fs::file_type::regular &&
                       it->path().extension() != ".bak") {
                if (it->path().filename() == "wallet.dat") {
                    // The default wallet, whose name is the empty path.
                    if (IsBDBFile(it->path())) {
                        paths.emplace_back(fs::path(), "bdb");
                    } else if (IsSQLiteFile(it->path())) {
                        paths.emplace_back(fs::path(), "sqlite");
                    }
                } else if (IsBDBFile(it->path())) {
                    // A legacy wallet may be a single file of any name; an
                    // SQLite wallet is always a directory.
                    paths.emplace_back(path, "bdb");
                }
            }
        } catch (const std::exception& e) {
            LogAtWarning("Error while scanning wallet dir item: %s [%s].\n", e.what(),
                         fs::ShownPathText(it->path()));
            it.disable_recursion_pending();
        }
    }
    if (ec) {
        LogAtWarning("Error scanning directory entries under %s: %s\n", fs::PathToUtf8(wallet_dir),
                     ec.message());
    }
    return paths;
}

} // namespace wallet
