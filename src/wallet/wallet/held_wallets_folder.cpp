// Holding the wallets folder, and telling a wallet file or folder reached
// through its name from the one reached through the held folder.
#include <wallet/wallet/held_wallets_folder.h>

#include <compat/files.h>
#include <node/rpc/export_destination.h>
#include <util/base/syserror.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <wallet/wallet/load.h>
#include <wallet/walletutil/walletutil.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

namespace {
struct HeldWallets
{
    //! The wallets folder's path as the node names it (ResolveWalletDir).
    fs::path dir;
    std::shared_ptr<const compat::HeldFolder> folder;
};

Mutex g_held_wallets_mutex;
HeldWallets g_held_wallets GUARDED_BY(g_held_wallets_mutex);

std::shared_ptr<const compat::HeldFolder> OpenWalletsFolder(const fs::path& wallet_dir)
{
    // A link the user put on the path (a -walletdir or data folder named
    // through one) is followed now, once; from then on the folder is the
    // one reached at this moment.
    std::error_code ec;
    const fs::path resolved{fs::canonical(wallet_dir, ec)};
    if (ec) {
        errno = ec.value();
        return nullptr;
    }
    compat::HeldFolder opened{compat::HeldFolder::Open(fs::PathToUtf8(resolved))};
    if (!opened.IsOpen()) return nullptr;
    // Marked for other programs as a running node's wallets folder while
    // this descriptor is open: an export of another node's into it would
    // put there a wallet this node lists and loads, even before any wallet
    // of its own is there.
    const bool marked{node::MarkWalletsFolder(opened.Descriptor())};
    if (!marked) {
        LogAtWarning("Cannot mark the wallets folder %s as this running node's: %s; another node's exports "
                     "into it are not refused while none of its wallets is loaded",
                     fs::PathToUtf8(resolved), SystemErrorText(errno));
    }
    return std::shared_ptr<const compat::HeldFolder>{
        new compat::HeldFolder{std::move(opened)}, [marked](const compat::HeldFolder* folder) {
            if (marked) node::ForgetWalletsFolderMark(folder->Descriptor());
            delete folder;
        }};
}

//! `path` relative to the wallets folder `wallet_dir` (both spelled as the
//! folders list them); none when it lies outside it.
std::optional<fs::path> InWalletsFolder(const fs::path& path, const fs::path& wallet_dir)
{
    const auto inside = [](const fs::path& relative) {
        return !relative.empty() && *relative.begin() != "..";
    };
    const util::Result<fs::path> spelled{SpelledWalletPath(wallet_dir)};
    const fs::path relative{path.lexically_normal().lexically_relative(spelled ? *spelled : wallet_dir)};
    if (inside(relative)) return relative;
    // A path through a link of the user's own (a shorter way to the wallets
    // folder) leads into it too: both are followed as they lead now, so
    // that the wallet is judged as one in the wallets folder.
    std::error_code ec;
    const fs::path resolved{fs::weakly_canonical(path, ec)};
    if (ec) return std::nullopt;
    const fs::path resolved_dir{fs::weakly_canonical(wallet_dir, ec)};
    if (ec) return std::nullopt;
    const fs::path through{resolved.lexically_relative(resolved_dir)};
    if (inside(through)) return through;
    return std::nullopt;
}

//! The folder reached from `from` through the entry `name`. A symbolic link
//! there is the user's own way to keep a wallet's folder elsewhere: it is
//! read in the held folder itself, so that no move of the wallets folder's
//! name can lead it elsewhere.
compat::HeldFolder EnterEntry(const compat::HeldFolder& from, const std::string& name)
{
    if (from.KindOf(name) == compat::EntryKind::Link) return from.ReachBelow(name);
    return from.OpenEntry(name);
}

//! The folder `relative` (one or more names) below the held wallets folder,
//! reached entry by entry; not open when an entry is missing.
compat::HeldFolder WalkDown(const compat::HeldFolder& top, const fs::path& relative)
{
    compat::HeldFolder here{top.ReachBelow(".")};
    for (const auto& part : relative) {
        if (!here.IsOpen()) break;
        // A trailing separator gives an empty last part: the folder itself.
        if (part.empty() || part == ".") continue;
        here = EnterEntry(here, fs::PathToUtf8(fs::path{part}));
    }
    return here;
}

//! The identity of the entry `relative` (a file, or a folder) below the held
//! wallets folder, each folder on the way reached entry by entry; none when
//! it is not there.
std::optional<compat::FileIdentity> FileBelow(const compat::HeldFolder& top, fs::path relative)
{
    // A trailing separator names the entry before it.
    if (!relative.has_filename()) relative = relative.parent_path();
    const compat::HeldFolder folder{WalkDown(top, relative.parent_path())};
    if (!folder.IsOpen()) return std::nullopt;
    const std::string name{fs::PathToUtf8(relative.filename())};
    if (folder.KindOf(name) == compat::EntryKind::Link) {
        // The engine opens the file a link there leads to.
        const std::optional<std::string> through{folder.PathThroughDescriptor()};
        if (!through) return std::nullopt;
        return compat::IdentityOf(*through + "/" + name);
    }
    return folder.IdentityOfEntry(name);
}

std::string MovedFolderCause(const fs::path& wallet_dir)
{
    return tinyformat::FormatToString(
        "the wallets folder '%s' was moved or replaced (exchanged with another folder)",
        fs::PathToUtf8(wallet_dir));
}
} // namespace

bool HoldWalletsFolder(const fs::path& wallet_dir)
{
    std::shared_ptr<const compat::HeldFolder> folder{OpenWalletsFolder(wallet_dir)};
    if (!folder) return false;
    LockGuard lock{g_held_wallets_mutex};
    g_held_wallets = HeldWallets{wallet_dir, std::move(folder)};
    return true;
}

std::shared_ptr<const compat::HeldFolder> HeldWalletsFolder(const fs::path& wallet_dir)
{
    {
        LockGuard lock{g_held_wallets_mutex};
        // A held folder that was removed stays held: taking the one made
        // under the name since would take whatever is there at this very
        // moment, another node's folder exchanged in included.
        if (g_held_wallets.folder && g_held_wallets.dir == wallet_dir) {
            return g_held_wallets.folder;
        }
    }
    if (!HoldWalletsFolder(wallet_dir)) return nullptr;
    LockGuard lock{g_held_wallets_mutex};
    return g_held_wallets.folder;
}

namespace {
const char* OpeningVerb(WalletOpening opening)
{
    switch (opening) {
    case WalletOpening::Load:
        return "load";
    case WalletOpening::Create:
        return "create";
    case WalletOpening::Restore:
        return "restore";
    case WalletOpening::Migrate:
        return "migrate";
    }
    return "load";
}

/** What the refusals say of the held folder when the wallets folder's path
 *  `wallet_dir` no longer leads to it: where it is now and the way out.
 *  None when the path leads there, or when no folder could be held. */
std::optional<std::string> HeldFolderElsewhereText(const fs::path& wallet_dir)
{
    // No wallets folder was ever named (a program without the node's start
    // and without a usable -walletdir): the steps after name what is missing.
    if (wallet_dir.empty()) return std::nullopt;
    const std::shared_ptr<const compat::HeldFolder> held{HeldWalletsFolder(wallet_dir)};
    if (!held) return std::nullopt;
    const bool removed{held->Removed()};
    if (!removed) {
        // The path is followed as the user wrote it, through every link on
        // it as it is now.
        const std::optional<compat::FileIdentity> at_path{compat::IdentityOf(fs::PathToUtf8(wallet_dir))};
        if (at_path && at_path == compat::IdentityOfDescriptor(held->Descriptor())) return std::nullopt;
    }
    const std::string shown{fs::PathToUtf8(wallet_dir)};
    const std::optional<std::string> now_at{removed ? std::nullopt
                                                    : compat::PathOfDescriptor(held->Descriptor())};
    const std::string cause{tinyformat::FormatToString(
        "the wallets folder '%s' is no longer the folder the node has held since it started (it was moved, "
        "removed or replaced, or a link on its path was re-pointed; the held folder is now %s)",
        shown,
        now_at    ? tinyformat::FormatToString("at '%s'", *now_at)
        : removed ? std::string{"removed"}
                  : std::string{"at a place that cannot be told"})};
    if (removed || !now_at) {
        return tinyformat::FormatToString("%s; nothing was loaded or written. Put the wallets folder back at "
                                          "'%s', or restart the node to use what is at '%s' then.",
                                          cause, shown, shown);
    }
    return tinyformat::FormatToString(
        "%s; nothing was loaded or written. The loaded wallets are still written in the held folder at '%s', "
        "and a restart without moving it back loses what they wrote since it moved: put it back at '%s'; or "
        "unload the wallets first, copy the folder again, and then restart.",
        cause, *now_at, shown);
}
} // namespace

std::optional<bilingual_str> WalletsFolderMovedError(const std::string& name, WalletOpening opening)
{
    // A name no path can carry is refused by the load's or creation's own
    // steps, which name its cause.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    const fs::path wallet_dir{ResolveWalletDir()};
    if (wallet_dir.empty() ||
        !InWalletsFolder(fs::JoinOntoAbsolute(wallet_dir, fs::path{name}), wallet_dir)) {
        return std::nullopt;
    }
    const std::optional<std::string> elsewhere{HeldFolderElsewhereText(wallet_dir)};
    if (!elsewhere) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString("Cannot %s the wallet \"%s\": %s",
                                                        OpeningVerb(opening), name, *elsewhere));
}

fs::path WalletsFolderToList()
{
    const fs::path wallet_dir{ResolveWalletDir()};
    if (wallet_dir.empty()) return wallet_dir;
    const std::shared_ptr<const compat::HeldFolder> held{HeldWalletsFolder(wallet_dir)};
    if (!held || held->Removed()) return wallet_dir;
    const std::optional<compat::FileIdentity> at_path{compat::IdentityOf(fs::PathToUtf8(wallet_dir))};
    if (at_path && at_path == compat::IdentityOfDescriptor(held->Descriptor())) return wallet_dir;
    const std::optional<std::string> now_at{compat::PathOfDescriptor(held->Descriptor())};
    return now_at ? fs::path{*now_at} : wallet_dir;
}

std::optional<bilingual_str> WalletsFolderListingError()
{
    // Refused as a load by name is: an answer of the folder's path would
    // show what is there now (another folder, or none), and one of the held
    // folder where it is now would list wallets no load can take by name.
    const fs::path wallet_dir{ResolveWalletDir()};
    if (wallet_dir.empty()) return std::nullopt;
    const std::optional<std::string> elsewhere{HeldFolderElsewhereText(wallet_dir)};
    if (!elsewhere) return std::nullopt;
    return BilingualFromText("Cannot list the wallets folder: " + *elsewhere);
}

namespace {
/** The refusal of the wallet `name` whose file `file`, in the held wallets
 *  folder, is no longer the file its engine opened: the file (or a folder
 *  on its way from the wallets folder) was replaced meanwhile. */
bilingual_str ReplacedFileText(const std::string& name, const fs::path& file, WalletOpening opening)
{
    const std::string shown{fs::PathToUtf8(file)};
    const std::string cause{tinyformat::FormatToString("its file '%s' was replaced (exchanged with another "
                                                       "file, or a folder on its way with another folder) "
                                                       "while the wallet was %s",
                                                       shown,
                                                       opening == WalletOpening::Create    ? "made"
                                                       : opening == WalletOpening::Restore ? "restored"
                                                                                           : "loaded")};
    if (opening == WalletOpening::Create) {
        return BilingualFromText(
            tinyformat::FormatToString("Cannot create the wallet \"%s\": %s, so the file this creation "
                                       "opened is no longer at that name. "
                                       "Nothing was written into it, and what this creation made was removed "
                                       "where its name still leads to "
                                       "it: look at what is at '%s' now, and create the wallet again.",
                                       name, cause, shown));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot %s the wallet \"%s\": %s, so the file opened is no longer at that name. Nothing was written "
        "into that file and nothing was %s: look at what is at '%s' now, and %s the wallet again.",
        OpeningVerb(opening), name, cause, opening == WalletOpening::Restore ? "restored" : "loaded", shown,
        OpeningVerb(opening)));
}
} // namespace

std::optional<bilingual_str>
OutsideHeldWalletsFolderError(const std::string& name, const WalletDatabase& database, WalletOpening opening)
{
    const std::optional<compat::FileIdentity> opened{database.OpenedFile()};
    if (!opened || database.FilePath().empty()) return std::nullopt;
    const fs::path wallet_dir{ResolveWalletDir()};
    const std::optional<fs::path> relative{InWalletsFolder(fs::path{database.FilePath()}, wallet_dir)};
    if (!relative) return std::nullopt;
    const std::shared_ptr<const compat::HeldFolder> held{HeldWalletsFolder(wallet_dir)};
    if (held && FileBelow(*held, *relative) == opened) return std::nullopt;
    // The wallets folder's path still leads to the held folder: what
    // changed is the wallet's file, or a folder between the two.
    if (held && !HeldFolderElsewhereText(wallet_dir)) {
        return ReplacedFileText(name, fs::path{database.FilePath()}, opening);
    }
    if (opening == WalletOpening::Restore) {
        return BilingualFromText(tinyformat::FormatToString(
            "Cannot restore the wallet \"%s\": %s while the wallet was restored, so its name led to a file "
            "that is not in the folder this node holds. Nothing was written into that file and nothing was "
            "restored: look at the wallets folder, and restore again.",
            name, MovedFolderCause(wallet_dir)));
    }
    if (opening == WalletOpening::Load) {
        return BilingualFromText(tinyformat::FormatToString(
            "Cannot load the wallet \"%s\": %s while the wallet was loaded, so its name led to a file that "
            "is "
            "not in the folder this node holds. Nothing was written into that file and nothing was loaded: "
            "look at the wallets folder, and load the wallet again.",
            name, MovedFolderCause(wallet_dir)));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot create the wallet \"%s\": %s while the wallet was made, so its file was made outside the "
        "folder "
        "this node holds. Nothing was written into it, and what this creation made was removed where its "
        "name "
        "still leads to it: look at the wallets folder, and create the wallet again.",
        name, MovedFolderCause(wallet_dir)));
}

std::optional<bilingual_str> MadeOutsideHeldWalletsFolderError(const std::string& name,
                                                               const fs::path& folder)
{
    const fs::path wallet_dir{ResolveWalletDir()};
    const std::optional<fs::path> relative{InWalletsFolder(folder, wallet_dir)};
    if (!relative || *relative == ".") return std::nullopt;
    const std::shared_ptr<const compat::HeldFolder> held{HeldWalletsFolder(wallet_dir)};
    // The path may name an existing file (a bare data file, which the
    // creation then refuses by its kind): the entry is compared whatever it is.
    // Nothing that can be looked at under the path (a name too long for the
    // system, say) is left to the creation's own steps, which name the cause.
    const std::optional<compat::FileIdentity> made{compat::IdentityOf(fs::PathToUtf8(folder))};
    if (!made || (held && FileBelow(*held, *relative) == made)) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString(
        "Cannot create the wallet \"%s\": %s while the wallet's folder '%s' was made, so it was made outside "
        "the "
        "folder this node holds. Nothing was written there, and what this creation made was removed where "
        "its "
        "name still leads to it: look at the wallets folder, and create the wallet again.",
        name, MovedFolderCause(wallet_dir), fs::PathToUtf8(folder)));
}

} // namespace wallet
