// The names a migration gives the files it makes for itself beside the
// wallets (the legacy file set aside, its record, the notes naming its extra
// wallets, its backup's temporary copy, and the temporaries of the record's
// and the notes' saves). They are made here and told here, by one rule, so
// that no listing offers one as a wallet and no command takes one for one.
#ifndef ZARNOCK_WALLET_DB_MIGRATION_NAMES_H
#define ZARNOCK_WALLET_DB_MIGRATION_NAMES_H

#include <util/files/fs.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wallet {

//! After the legacy file's name: where a migration sets it aside.
inline constexpr std::string_view MIGRATION_ASIDE_SUFFIX{".migrating"};
//! After the aside name: the migration's record.
inline constexpr std::string_view MIGRATION_RECORD_SUFFIX{".record"};
//! After "." and an extra wallet's folder name: the note naming it.
inline constexpr std::string_view MIGRATION_EXTRA_NOTE_SUFFIX{".migration-extra"};
//! The end of a migration's backup's name ("<prefix>_<seconds>.legacy.bak",
//! or with ".<n>" before it): the user's file, listed and kept.
inline constexpr std::string_view MIGRATION_BACKUP_SUFFIX{".legacy.bak"};
//! The parts of a backup's temporary name after its stem
//! ("<prefix>_<seconds>") and after its random digits.
inline constexpr std::string_view BACKUP_TEMPORARY_MIDDLE{".legacy.bak."};
inline constexpr std::string_view BACKUP_TEMPORARY_END{".tmp"};
inline constexpr size_t BACKUP_TEMPORARY_DIGITS{16};

//! What a file of a migration's own name is.
enum class MigrationFileKind {
    SetAside,        //!< the legacy file set aside
    Record,          //!< the migration's record
    ExtraNote,       //!< the note naming an extra wallet
    BackupTemporary, //!< the backup's copy before it gets its name
};

/** A name a migration makes for itself: what it is, whether it is the
 *  temporary of a whole-file save of it, and the name it is made after (the
 *  legacy file's for the aside name and the record, the extra's folder's
 *  for a note, the backup's prefix for the backup's temporary copy). */
struct MigrationOwnName
{
    MigrationFileKind kind;
    bool save_temporary{false};
    std::string after;
};

/** The name `entry` (a last path component) as a migration makes it; none
 *  for any other name. */
std::optional<MigrationOwnName> MigrationOwnNameOf(std::string_view entry);

/** The aside name of the legacy file `legacy_file`. */
fs::path SetAsideNameOf(const fs::path& legacy_file);

/** The record's name of the migration of `legacy_file`. */
fs::path RecordNameOf(const fs::path& legacy_file);

/** The note's name of the extra wallet at `extra_path`: beside its folder. */
fs::path ExtraNoteNameOf(const fs::path& extra_path);

/** The backup's temporary name in `wallet_dir` for the stem `stem`,
 *  `random` telling apart copies made at once. */
fs::path BackupTemporaryNameIn(const fs::path& wallet_dir, const std::string& stem, uint64_t random);

/** Whether the entry at `entry` is one a migration makes for itself: of
 *  such a name (MigrationOwnNameOf) and no folder. A migration makes only
 *  files under its own names, so a folder of such a name (a user's wallet
 *  folder "old.migrating", say) is a wallet folder like any other. */
bool IsMigrationOwnEntry(const fs::path& entry);

/** The refusal of the wallet name `name` when its last component is a name
 *  a migration makes for itself: what that file is, what removes it (the
 *  load of the migrated wallet, which ends the migration's record), and
 *  the way out for a file of the user's under such a name (renaming it).
 *  None for any other name, and, with `entry` (where the name leads), when
 *  a folder is there (IsMigrationOwnEntry). */
std::optional<std::string> MigrationOwnNameRefusal(const std::string& name, const fs::path& entry = {});

} // namespace wallet

#endif // ZARNOCK_WALLET_DB_MIGRATION_NAMES_H
