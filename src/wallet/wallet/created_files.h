// Making a new wallet's folder and database file, and taking them away
// again when the creation fails: only what this creation made, and the
// file only while this creation still holds it and its path still names
// it, so that a failed creation never removes a wallet that another
// caller, under another spelling of the name or in another process, made
// or took over in the same place.
#ifndef ZARNOCK_WALLET_WALLET_CREATED_FILES_H
#define ZARNOCK_WALLET_WALLET_CREATED_FILES_H

#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <wallet/db/db.h>
#include <wallet/sqlite/held_file.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

/** Called with the identity of a new database file before anything is
 *  written to it (while it is still empty); a false answer gives the
 *  creation up. A caller that must know the file as its own whatever
 *  happens next (a kill included) records it here. */
using CreatedFileHook = std::function<bool(const compat::FileIdentity&)>;

class CreatedWalletFiles
{
public:
    /** Makes the missing folders of the wallet path `path` (absolute),
     *  remembering each one made here; the path spelled as its folders
     *  list it once they exist (the on-disk entry, which another spelling
     *  of the name may have made first). The error of a folder that cannot
     *  be made, or of a spelling that cannot be told. */
    util::Result<fs::path> MakeFolder(const fs::path& path);

    /** A new database for the wallet path `path`, as MakeFolder returned
     *  it. Where no wallet file is there yet, the file is created
     *  exclusively and held from that moment on, so that a second creator
     *  under any spelling fails before it writes ("Database already
     *  exists"); otherwise the existing path is left to MakeDatabase, which
     *  reuses a file that holds no wallet and refuses every other. With
     *  `on_created`, the file's identity goes to it before the first write
     *  (after the open, for a file reused). Null
     *  with the status and the error on failure, after which nothing this
     *  call made stays. A new file is written only while the folder it was
     *  made in is still at the path: a folder moved away meanwhile
     *  (exchanged with another node's wallet folder, say) is refused. */
    std::unique_ptr<WalletDatabase> CreateDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error,
                                                   const CreatedFileHook& on_created = {});

    /** A new database in `folder`, the wallet folder at the wallet path
     *  `path` as the caller made and holds it: the file is made and the
     *  database opened through that folder alone, whatever the path names
     *  meanwhile (a link put at its name is never followed). The file is
     *  made exclusively, as CreateDatabase makes it. The folder counts as
     *  made here: Discard removes it when it is empty and the path still
     *  names it (a folder moved in at its name is someone else's). The
     *  database is not opened unless the folder is still at the path when
     *  the file is made (as for CreateDatabase). */
    std::unique_ptr<WalletDatabase> CreateDatabaseIn(compat::HeldFolder folder, const fs::path& path,
                                                     const DatabaseOptions& options, DatabaseStatus& status,
                                                     bilingual_str& error,
                                                     const CreatedFileHook& on_created = {});

    /** Removes the database file made here, while it is still held and its
     *  path names it, with its journal; then each folder made here that is
     *  empty, innermost first. */
    void Discard();

private:
    //! The new file made in m_folder and its database opened there.
    std::unique_ptr<WalletDatabase> CreateInHeldFolder(const fs::path& path, const DatabaseOptions& options,
                                                       DatabaseStatus& status, bilingual_str& error,
                                                       const CreatedFileHook& on_created);

    //! The folders made here, outermost first, each by its path and its
    //! identity: a folder is removed by its path only while the path still
    //! names it (one exchanged with it or moved in at its name stays).
    std::vector<std::pair<fs::path, compat::FileIdentity>> m_folders;
    //! The folder the new file is made in, held from then on.
    compat::HeldFolder m_folder;
    //! The database file made here, held until this object goes.
    std::optional<HeldDatabaseFile> m_file;
};

/** The refusal of a new wallet `name` at `path` whose wallet file `file` is
 *  a link (dangling or not): a new wallet is made only where no file is, for
 *  a file made through the link would lie wherever it leads, another node's
 *  folder or one of its files among them. None when `file` is no link. */
std::optional<bilingual_str> WalletFileLinkError(const std::string& name, const fs::path& path,
                                                 const fs::path& file);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_CREATED_FILES_H
