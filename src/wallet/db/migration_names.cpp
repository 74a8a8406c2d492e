/*
 * Builds the names a migration gives its own files and reads such names back into a kind and the
 * name they were made after. MigrationOwnNameOf is the one reader: IsMigrationOwnEntry and
 * MigrationOwnNameRefusal both go through it and then ask the file system whether a folder is
 * there, since a folder of such a name is the user's. Builders and reader share the suffix
 * constants of the header, so a change of a format has to fit both sides. Nothing here creates,
 * moves or removes a file.
 */
#include <wallet/db/migration_names.h>

#include <util/files/own_file.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <system_error>

namespace wallet {

namespace {
//! The legacy file's name inside a wallet's folder.
constexpr std::string_view FOLDER_WALLET_FILE{"wallet.dat"};

// Empty text gives false, although std::all_of alone would give true: a backup name with nothing
// after its underscore must not pass for one with seconds.
bool AllOf(std::string_view text, bool (*pick)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), pick);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lower case only, as the %016x of BackupTemporaryNameIn writes it; a name with an upper-case
// digit is not taken for a backup's temporary.
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

/** The prefix of the backup's temporary name `entry`
 *  (".<prefix>_<seconds>.legacy.bak.<16 hex digits>.tmp"); none for any
 *  other name. */
std::optional<std::string> BackupTemporaryPrefix(std::string_view entry)
{
    // The leading dot and the end never overlap (".tmp" alone is no such name).
    if (entry.size() <= 1 + BACKUP_TEMPORARY_END.size() || !entry.starts_with('.') ||
        !entry.ends_with(BACKUP_TEMPORARY_END))
        return std::nullopt;
    entry.remove_prefix(1);
    entry.remove_suffix(BACKUP_TEMPORARY_END.size());
    // Keeps the subtraction in the next line from wrapping below zero, which would make substr
    // throw.
    if (entry.size() < BACKUP_TEMPORARY_DIGITS + BACKUP_TEMPORARY_MIDDLE.size()) return std::nullopt;
    if (!AllOf(entry.substr(entry.size() - BACKUP_TEMPORARY_DIGITS), IsHexDigit)) return std::nullopt;
    entry.remove_suffix(BACKUP_TEMPORARY_DIGITS);
    if (!entry.ends_with(BACKUP_TEMPORARY_MIDDLE)) return std::nullopt;
    entry.remove_suffix(BACKUP_TEMPORARY_MIDDLE.size());
    // The last underscore splits the prefix from the seconds, as the prefix may hold underscores
    // itself: ".my_wallet_17.legacy.bak.00000000000000ff.tmp" is by now cut to "my_wallet_17" and
    // gives "my_wallet".
    const size_t underscore{entry.rfind('_')};
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    if (!AllOf(entry.substr(underscore + 1), IsDigit)) return std::nullopt;
    return std::string{entry.substr(0, underscore)};
}

//! `entry` without its save temporary's suffix, when it has one.
std::string_view WithoutSaveTemporary(std::string_view entry, bool& temporary)
{
    const size_t at{entry.rfind(".tmp")};
    temporary = at != std::string_view::npos && IsSaveTemporarySuffix(entry.substr(at));
    return temporary ? entry.substr(0, at) : entry;
}

/** How the migrated wallet is named for the own name `own` found as the
 *  last component of `name`: the folder holding it for a folder's legacy
 *  file, the name beside it otherwise; for a note, the extra's name. */
std::string MigratedWalletOf(const fs::path& name, const MigrationOwnName& own)
{
    // A name of one component has an empty parent, so plain "wallet.dat.migrating" belongs to the
    // wallet without a name, while "w/wallet.dat.migrating" belongs to "w" and "w/old.migrating"
    // to "w/old".
    const fs::path folder{name.parent_path()};
    if (own.after == FOLDER_WALLET_FILE) {
        return folder.empty() ? std::string{"\"\" (the wallet without a name)"} : fs::PathToUtf8(folder);
    }
    return fs::PathToUtf8(folder / fs::path{own.after});
}
} // namespace

std::optional<MigrationOwnName> MigrationOwnNameOf(std::string_view entry)
{
    if (std::optional<std::string> prefix{BackupTemporaryPrefix(entry)}) {
        return MigrationOwnName{MigrationFileKind::BackupTemporary, false, std::move(*prefix)};
    }
    bool temporary{false};
    std::string_view saved{WithoutSaveTemporary(entry, temporary)};
    // Both suffixes must be there with a name before them: "wallet.dat.migrating.record" gives
    // "wallet.dat", while "notes.record" and ".migrating.record" fall through to the tests below.
    if (saved.ends_with(MIGRATION_RECORD_SUFFIX)) {
        std::string_view aside{saved.substr(0, saved.size() - MIGRATION_RECORD_SUFFIX.size())};
        if (aside.ends_with(MIGRATION_ASIDE_SUFFIX) && aside.size() > MIGRATION_ASIDE_SUFFIX.size()) {
            aside.remove_suffix(MIGRATION_ASIDE_SUFFIX.size());
            return MigrationOwnName{MigrationFileKind::Record, temporary, std::string{aside}};
        }
    }
    // The size test asks for at least one character between the leading dot and the suffix's own
    // dot, so ".migration-extra" alone is no note.
    if (saved.starts_with('.') && saved.ends_with(MIGRATION_EXTRA_NOTE_SUFFIX) &&
        saved.size() > 1 + MIGRATION_EXTRA_NOTE_SUFFIX.size()) {
        return MigrationOwnName{
            MigrationFileKind::ExtraNote, temporary,
            std::string{saved.substr(1, saved.size() - 1 - MIGRATION_EXTRA_NOTE_SUFFIX.size())}};
    }
    // The aside name is given by a move, never by a save.
    if (!temporary && entry.ends_with(MIGRATION_ASIDE_SUFFIX) &&
        entry.size() > MIGRATION_ASIDE_SUFFIX.size()) {
        return MigrationOwnName{MigrationFileKind::SetAside, false,
                                std::string{entry.substr(0, entry.size() - MIGRATION_ASIDE_SUFFIX.size())}};
    }
    return std::nullopt;
}

fs::path SetAsideNameOf(const fs::path& legacy_file)
{
    fs::path aside{legacy_file};
    // Appends to the last component without a separator, so the aside file stays in the legacy
    // file's folder: "w/wallet.dat" gives "w/wallet.dat.migrating".
    aside += std::string{MIGRATION_ASIDE_SUFFIX};
    return aside;
}

fs::path RecordNameOf(const fs::path& legacy_file)
{
    fs::path record{SetAsideNameOf(legacy_file)};
    record += std::string{MIGRATION_RECORD_SUFFIX};
    return record;
}

fs::path ExtraNoteNameOf(const fs::path& extra_path)
{
    fs::path folder{extra_path};
    // A trailing separator leaves the last component empty; without this step "w/extra/" would not
    // give "w/.extra.migration-extra" beside the folder.
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path() /
           fs::path{"." + fs::PathToUtf8(folder.filename()) + std::string{MIGRATION_EXTRA_NOTE_SUFFIX}};
}

// The stem must be a prefix, an underscore and the seconds for BackupTemporaryPrefix to know the
// name again. The zero padding keeps the digits at 16 whatever random is: 255 gives
// 00000000000000ff.
fs::path BackupTemporaryNameIn(const fs::path& wallet_dir, const std::string& stem, uint64_t random)
{
    return fs::JoinOntoAbsolute(
        wallet_dir,
        fs::path{tinyformat::FormatToString(".%s%s%016x%s", stem, BACKUP_TEMPORARY_MIDDLE,
                                            static_cast<unsigned long long>(random), BACKUP_TEMPORARY_END)});
}

namespace {
//! Whether a folder (not a link to one) is at `entry`.
bool IsFolder(const fs::path& entry)
{
    std::error_code ec;
    // With symlink_status a link to a folder counts as no folder, and an entry that is missing or
    // cannot be read gives false as well, so for those the name alone decides.
    return fs::is_directory(fs::symlink_status(entry, ec));
}
} // namespace

bool IsMigrationOwnEntry(const fs::path& entry)
{
    fs::path path{entry};
    if (!path.has_filename()) path = path.parent_path();
    return MigrationOwnNameOf(fs::PathToUtf8(path.filename())) && !IsFolder(path);
}

std::optional<std::string> MigrationOwnNameRefusal(const std::string& name, const fs::path& entry)
{
    fs::path path{name};
    if (!path.has_filename()) path = path.parent_path();
    const std::optional<MigrationOwnName> own{MigrationOwnNameOf(fs::PathToUtf8(path.filename()))};
    if (!own) return std::nullopt;
    // With the default empty entry nothing is looked up and the name alone brings the refusal.
    if (!entry.empty() && IsFolder(entry.has_filename() ? entry : fs::path{entry.parent_path()}))
        return std::nullopt;
    const std::string migrated{MigratedWalletOf(path, *own)};
    std::string what;
    std::string goes;
    // There is no default case: a kind added to MigrationFileKind needs its own, or the refusal is
    // built from empty words.
    switch (own->kind) {
    case MigrationFileKind::BackupTemporary:
        what = tinyformat::FormatToString(
            "the copy of the legacy wallet %s (its keys included) that a migration of it makes before its "
            "backup gets its name",
            migrated);
        goes = tinyformat::FormatToString(
            "A copy left by a migration that was stopped goes before that migration's record: load (or "
            "migrate) wallet %s, which ends the record and removes the copy first.",
            migrated);
        break;
    case MigrationFileKind::SetAside:
        what =
            tinyformat::FormatToString("the legacy wallet file a migration of wallet %s set aside", migrated);
        goes = tinyformat::FormatToString(
            "Load wallet %s: that takes an interrupted migration back (the file goes back to its name) or "
            "completes it, and tells of one that runs.",
            migrated);
        break;
    case MigrationFileKind::Record:
        what = tinyformat::FormatToString("the record of a migration of wallet %s", migrated);
        goes = tinyformat::FormatToString(
            "It goes once that migration is completed or taken back: load wallet %s.", migrated);
        break;
    case MigrationFileKind::ExtraNote:
        what = tinyformat::FormatToString("the note naming %s as a wallet a migration made", migrated);
        goes =
            "It goes with that migration's record: load the migrated wallet, which completes or takes back "
            "that migration.";
        break;
    }
    if (own->save_temporary) what = "a temporary copy, being saved, of " + what;
    return tinyformat::FormatToString(
        "Wallet name \"%s\" is that of a file a migration makes for itself (%s), not a wallet: nothing was "
        "done with it. %s If it is a wallet file of yours, not a migration's, rename it (with no node using "
        "it) to a name that does not end so, then load or migrate it by that name.",
        name, what, goes);
}

} // namespace wallet
