// Resolving a wallet name to its path, and opening the database there.
#include <wallet/wallet/load.h>

#include <common/options/args.h>
#include <node/interfaces/other_node_folder.h>
#include <util/files/fs_helpers.h>
#include <util/files/ondisk_name.h>
#include <util/format/tinyformat.h>
#include <wallet/db/dbfiles.h>
#include <wallet/db/migration_names.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/migration.h>
#include <wallet/wallet/node_own_folders.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletutil.h>

#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace wallet {

namespace {
util::Error PathError(const std::string& text) { return util::Error{BilingualFromText(text)}; }

//! How many links one path may pass before it counts as a loop, as the
//! system counts them.
constexpr int MAX_LINKS_ON_PATH{40};

//! The place a wallet path leads to, and the first link on the way.
struct ReachedPlace
{
    //! The path with every link on it followed (a final one too, also a
    //! dangling one: it leads to the place it names, where the database
    //! would be made).
    fs::path path;
    //! The first link met, as named on the way; empty when there is none.
    fs::path link;
};

ReachedPlace ReachedWalletPlace(const fs::path& path)
{
    ReachedPlace reached;
    std::deque<fs::path> parts{path.begin(), path.end()};
    fs::path done;
    int links{0};
    while (!parts.empty()) {
        const fs::path part{parts.front()};
        parts.pop_front();
        if (part.empty() || part == ".") continue;
        // `done` holds no link, so a step up is the folder above it.
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        const fs::path next{done / part};
        std::error_code ec;
        fs::path target;
        if (links < MAX_LINKS_ON_PATH && fs::is_symlink(fs::symlink_status(next, ec))) {
            target = fs::read_symlink(next, ec);
            if (ec) target.clear();
        }
        if (target.empty()) {
            done = next;
            continue;
        }
        ++links;
        if (reached.link.empty()) reached.link = next;
        if (target.is_absolute()) done.clear();
        parts.insert(parts.begin(), target.begin(), target.end());
    }
    reached.path = done;
    return reached;
}
} // namespace

namespace {
//! A cause of the place's folder, told as leading through `link` when the
//! path passes one.
std::optional<std::string> ThroughLink(std::optional<std::string> why, const fs::path& link)
{
    constexpr std::string_view LIES_IN{"it lies in "};
    if (why && !link.empty() && why->starts_with(LIES_IN)) {
        why = tinyformat::FormatToString("it leads (through the link '%s') into %s", fs::PathToUtf8(link),
                                         why->substr(LIES_IN.size()));
    }
    return why;
}
} // namespace

std::optional<std::string> OtherNodeWalletRefusal(const fs::path& path)
{
    // The place is judged where it leads: a link in the user's folder, in
    // the wallets directory, or the wallet's own folder being one, would
    // else have it judged by the folder the link lies in while the
    // database opens through the link. A folder there is judged itself, so
    // that another node's data folder named as the wallet's is refused too.
    const ReachedPlace reached{ReachedWalletPlace(path)};
    const std::vector<fs::path> own{gArgs.GetNetworkDataDir()};
    std::error_code ec;
    return ThroughLink(fs::is_directory(fs::symlink_status(reached.path, ec))
                           ? interfaces::OtherNodeFolderPlaceRefusal(reached.path, own)
                           : interfaces::OtherNodePlaceRefusal(reached.path, own),
                       reached.link);
}

std::optional<std::string> OtherNodeWalletRefusal(const fs::path& path, const fs::path& held)
{
    // The held folder is the wallet's, wherever the path leads by now.
    return ThroughLink(interfaces::OtherNodeFolderPlaceRefusal(held, {gArgs.GetNetworkDataDir()}),
                       ReachedWalletPlace(path).link);
}

namespace {
/** The refusal of the wallet name `name`, whose normalized spelling is
 *  `normal`: the entry is told as given, with the spelling that names the
 *  same place, unless that one is refused too. */
std::string UnnormalizedNameText(const std::string& name, const fs::path& normal)
{
    const std::string told{"Wallet name \"" + name + "\" given as a path must be normalized"};
    if (normal.empty() || normal == ".") return told + ": it names the walletdir itself, not a wallet in it.";
    if (*normal.begin() == "..") {
        return told + ": it leads out of the walletdir by a relative path; for wallets not in the walletdir, "
                      "please use an absolute path.";
    }
    return told + ": write it as \"" + fs::PathToUtf8(normal) + "\"";
}
} // namespace

util::Result<fs::path> PathFromText(const std::string& text, const std::string& what)
{
    // Refused here with a message of its own rather than by the path type's
    // exception, whose text would reach the caller as an internal error.
    // Text that is not UTF-8 still raises the conversion error.
    if (text.find('\0') != std::string::npos) return PathError(what + " cannot contain a NUL character");
    return fs::path{text};
}

util::Result<fs::path> ResolveWalletPath(const std::string& name)
{
    const util::Result<fs::path> as_path = PathFromText(name, "Wallet name");
    if (!as_path) return as_path;
    const fs::path& name_path = *as_path;
    // Paths compare element by element, so repeated or trailing separators
    // count as normal while "." and ".." steps do not.
    if (const fs::path normal{name_path.lexically_normal()}; name_path != normal) {
        return PathError(UnnormalizedNameText(name, normal));
    }
    if (!name_path.empty()) {
        const fs::path first = *name_path.begin();
        if (first == "." || first == "..") {
            return PathError(
                "Wallet name given as a relative path cannot begin with ./ or ../, for wallets not "
                "in the walletdir, please use an absolute path.");
        }
    }
    if (name_path.has_root_path() && name_path == name_path.root_path()) {
        return PathError("Wallet name cannot be the root path");
    }

    const fs::path wallet_dir = ResolveWalletDir();
    // The empty name is the wallets directory itself.
    const util::Result<fs::path> spelled =
        SpelledWalletPath(name_path.empty() ? wallet_dir : wallet_dir / name_path);
    if (!spelled) return spelled;
    const fs::path& path = *spelled;
    // A name a migration makes for itself is never a wallet's: its file
    // (a copy of a legacy wallet's keys, say) goes with the migration. A
    // legacy file set aside there is told as the wallet's whose it is.
    if (std::optional<std::string> own{MigrationOwnNameRefusal(name, path)}) {
        if (std::optional<bilingual_str> aside{SetAsideFileError(name, path)})
            return util::Error{std::move(*aside)};
        return PathError(*own);
    }
    // Judged before another node's folders: the node's own blocks folder,
    // with its lock file, would else count as another node's data folder.
    if (std::optional<bilingual_str> refused{NodeOwnFolderWalletError(name, path)}) {
        return util::Error{std::move(*refused)};
    }
    if (std::optional<bilingual_str> refused{OtherNodeWalletError(name, path)}) {
        return util::Error{std::move(*refused)};
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    bool usable = false;
    if (!fs::exists(status) || fs::is_directory(status)) {
        usable = true;
    } else if (fs::is_symlink(status)) {
        usable = fs::is_directory(path, ec);
    } else if (fs::is_regular_file(status)) {
        // Only an existing data file directly in the wallets directory,
        // named bare, is still accepted.
        usable = name_path.filename() == name_path;
    }
    if (usable) return path;
    return PathError(tinyformat::FormatToString(
        "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and "
        "database/log.?????????? files can be stored, a location where such a directory could be created, or "
        "(for "
        "backwards compatibility) the name of an existing data file in -walletdir (%s)",
        name, fs::PathToUtf8(wallet_dir)));
}

namespace {
std::optional<bilingual_str> OtherNodeWalletText(const std::string& name, const fs::path& path,
                                                 const std::optional<std::string>& why)
{
    if (!why) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot use the wallet \"%s\" at '%s': %s. Load it in the node whose data folder that is, or "
        "choose a path outside that folder.",
        name, fs::PathToUtf8(path), *why));
}
} // namespace

std::optional<bilingual_str> OtherNodeWalletError(const std::string& name, const fs::path& path)
{
    // A wallet in another node's data folder (its wallets folder, its top)
    // would be opened by the two nodes in turn, each taking the other's
    // keys and records. Under the name of a folder this node locked that is
    // no longer there, the database's opening tells that cause instead.
    if (util::LockedFolderRefusal(path / "")) return std::nullopt;
    return OtherNodeWalletText(name, path, OtherNodeWalletRefusal(path));
}

std::optional<bilingual_str> OtherNodeWalletError(const std::string& name, const fs::path& path,
                                                  const fs::path& held)
{
    if (util::LockedFolderRefusal(path / "")) return std::nullopt;
    return OtherNodeWalletText(name, path, OtherNodeWalletRefusal(path, held));
}

util::Result<fs::path> SpelledWalletPath(const fs::path& path)
{
    // Where the file system folds case, "W" opens the file of "w" under a
    // path of its own (through some drivers even with an inode of its own),
    // which the database's lock and every comparison of paths would take
    // for another file. Spelled as the folders list it, one file has one
    // path however the name was typed.
    util::Result<fs::path> spelled = fsnames::OnDiskSpelling(path);
    if (!spelled) {
        return PathError(tinyformat::FormatToString("Wallet path '%s' cannot be used: %s",
                                                    fs::PathToUtf8(path),
                                                    util::ResultErrorMessage(spelled).untranslated));
    }
    return spelled;
}

std::vector<std::pair<fs::path, std::string>> OwnWalletDatabases(const fs::path& wallet_dir)
{
    // Read through the held folder (kept open while it is read): its name
    // may lead to another node's wallets by now. The names stay relative
    // to the wallet directory.
    const std::shared_ptr<const compat::HeldFolder> folder{util::HeldLockedFolder(wallet_dir)};
    const std::optional<std::string> through{folder ? folder->PathThroughDescriptor() : std::nullopt};
    const fs::path held{through ? fs::path{*through} : wallet_dir};
    std::vector<std::pair<fs::path, std::string>> own;
    for (auto& [path, format] : ListDatabases(held)) {
        if (OtherNodeWalletRefusal((held / path).lexically_normal())) continue;
        own.emplace_back(std::move(path), std::move(format));
    }
    return own;
}

bilingual_str PrefixedError(const std::string& prefix, const bilingual_str& error)
{
    bilingual_str text = BilingualFromText(prefix + " ");
    text += error;
    return text;
}

std::unique_ptr<WalletDatabase> OpenWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) {
        error = util::ResultErrorMessage(path);
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    std::unique_ptr<WalletDatabase> database{MakeDatabase(*path, options, status, error)};
    if (!database) return nullptr;
    // The database works in the folder it reached and holds, through the
    // links on the path as they were at that instant: that folder is judged
    // again (a link re-pointed since the path was judged may have led it
    // elsewhere), and a place in another node's data folder is given up.
    const auto* sqlite{dynamic_cast<const SQLiteDatabase*>(database.get())};
    const std::optional<std::string> held{sqlite ? sqlite->HeldFolderPath() : std::nullopt};
    if (std::optional<bilingual_str> refused{held ? OtherNodeWalletError(name, *path, fs::path{*held})
                                                  : OtherNodeWalletError(name, *path)}) {
        database.reset();
        error = std::move(*refused);
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    return database;
}

} // namespace wallet
