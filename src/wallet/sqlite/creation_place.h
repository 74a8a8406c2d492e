// Whether an existing wallet file may take a new wallet. A creation makes
// its wallet in a file already at the wallet's name only when that file is
// what a creation of this node's own, killed part-way, leaves: an empty
// file, an SQLite file whose rollback journal empties it again, or an
// SQLite database with no tables whose application id is none or this
// network's. Any other file belongs to someone: adding the wallet's table
// and marking the file as a wallet would change another program's data.
// Nor is a file with another program's files beside it (a write-ahead log,
// its shared memory file, a journal to be played back) ever opened with the
// engine: the opening would play them into the file and remove them.
#ifndef ZARNOCK_WALLET_SQLITE_CREATION_PLACE_H
#define ZARNOCK_WALLET_SQLITE_CREATION_PLACE_H

#include <util/files/fs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wallet {

/** What the existing file `file` is, when it is not one a creation may make
 *  its wallet in: "a database of another program (application id 12345,
 *  tables such as 'notes')" or "not empty and holds no wallet database".
 *  None when a creation may use it, when it is absent, or when it cannot be
 *  read (its opening then says why). Reads the file and its journal only,
 *  and looks whether a write-ahead log or shared memory file is beside it
 *  ("a database of another program (its write-ahead log '<file>-wal' is
 *  beside it)"); never writes or plays back anything. A file with this network's
 *  application id is left to the checks at its opening, which refuse to add the wallet's table
 *  beside tables of another kind. An empty file, or one of this network's,
 *  beside a journal to be played back that no killed creation left, is
 *  refused ("beside a journal '<file>-journal' that no creation ..."). A
 *  file written in after the set-up that made it was killed is judged as
 *  it stands, without that set-up's journal ("a database of another
 *  program (...), written in after the creation that made it was stopped
 *  (...)"): only the set-up's own leftover is taken. */
std::optional<std::string> ForeignCreationFile(const fs::path& file);

/** The text for a creation refused in the file `file` of the wallet `name`
 *  at `path`, which is `what` (ForeignCreationFile). */
std::string ForeignCreationFileError(const std::string& name, const fs::path& path, const fs::path& file,
                                     const std::string& what);

/** How a database about to be made a wallet (it has no wallet table yet)
 *  describes itself as another program's: "application id N, tables such as
 *  'T'" when it has any table (`table` names one, when known), an
 *  application id that is neither none nor `wallet_id`, or a user version
 *  (`user_version`) other than none. None when the
 *  wallet's table may be added. */
std::optional<std::string> ForeignDatabaseDescription(bool has_tables,
                                                      const std::optional<std::string>& table,
                                                      uint32_t application_id, uint32_t wallet_id,
                                                      int32_t user_version = 0);

} // namespace wallet

#endif // ZARNOCK_WALLET_SQLITE_CREATION_PLACE_H
