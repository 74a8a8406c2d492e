// An extra wallet a migration begins lies in a folder of its own, while the
// record that tells it is the migration's lies beside the legacy file, and
// the user may move that file's folder away while the migration waits to
// be taken back. Until the extra's file carries the migration's mark (an
// empty folder, an empty or half-written file), nothing at the extra's
// name would say whose it is. The note beside the extra's folder names the
// migrated wallet from before that folder is made until the record goes,
// and which migration wrote it (its legacy file's identity, as its record
// keeps it): another migration of a wallet of that name never takes it.
#ifndef ZARNOCK_WALLET_WALLET_MIGRATION_EXTRA_NOTE_H
#define ZARNOCK_WALLET_WALLET_MIGRATION_EXTRA_NOTE_H

#include <compat/files.h>
#include <util/files/fs.h>

#include <optional>
#include <string>

namespace wallet {

/** Where the note of the extra wallet at the wallet path `extra_path` lies:
 *  beside its folder, ".<folder name>.migration-extra". */
fs::path ExtraNoteOf(const fs::path& extra_path);

/** Writes the note (whole, synced) naming `migrated` and the migration
 *  `owner` beside the extra wallet's folder `extra_path`, before that
 *  folder is made. It replaces only a note of that migration (or an older
 *  one that names none); another migration's note naming `migrated` is
 *  left, as it already tells the extra for a migration of that wallet;
 *  anything else under its name is left and the write fails (errno tells
 *  why). */
bool WriteExtraNote(const fs::path& extra_path, const std::string& migrated,
                    const compat::FileIdentity& owner);

/** The migrated wallet the note beside `extra_path` names; none when no
 *  note is there (a file of another kind under its name is no note). */
std::optional<std::string> ReadExtraNote(const fs::path& extra_path);

/** Removes the note beside `extra_path`, only when it is a note written by
 *  the migration `owner` (or an older one that names none). */
void RemoveExtraNote(const fs::path& extra_path, const compat::FileIdentity& owner);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_MIGRATION_EXTRA_NOTE_H
