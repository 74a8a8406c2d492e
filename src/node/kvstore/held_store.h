// Where a store on disk is worked in when the folder that holds it is one
// this process locked: through that folder as it was held at the locking,
// so that a later move of its name (or another folder put at the old name)
// never leads the store into files that are not its own.
#ifndef ZARNOCK_NODE_KVSTORE_HELD_STORE_H
#define ZARNOCK_NODE_KVSTORE_HELD_STORE_H

#include <util/files/fs.h>

#include <memory>
#include <optional>
#include <string>

namespace compat {
class HeldFolder;
} // namespace compat

/** The place of one store: the path every file operation of the store goes
 *  by, and the store folder's current path for every text a user sees. */
class HeldStorePlace
{
public:
    //! The store `path` below the locked folder `locked_folder`, reached
    //! through the held locked folder. None when `locked_folder` is empty,
    //! is no folder this process locked (nor one below such a folder), or
    //! does not hold `path`: the store then goes by its path.
    static std::optional<HeldStorePlace> Find(const fs::path& locked_folder, const fs::path& path);

    //! The path the store's files are reached by: the held store folder
    //! itself once Hold found it, before that the store folder's name looked
    //! up from the held locked folder.
    const std::string& Through() const { return m_through; }

    //! Holds the store folder itself, found from the held locked folder;
    //! from then on every file of the store is reached through it, whatever
    //! happens to any name on the way. False (nothing changed) when there
    //! is no folder there yet.
    bool Hold();

    //! The store folder's path as the system names it now: where the held
    //! folder lies after any move; the path given when that cannot be told.
    fs::path CurrentPath() const;

    //! `text` with every mention of Through() replaced by CurrentPath().
    std::string Shown(const std::string& text) const;

private:
    HeldStorePlace(std::shared_ptr<const compat::HeldFolder> base, fs::path relative, fs::path path,
                   std::string through);

    //! The held locked folder, and the store folder below it once held.
    std::shared_ptr<const compat::HeldFolder> m_base;
    std::shared_ptr<const compat::HeldFolder> m_store;
    //! The store folder relative to the locked folder.
    fs::path m_relative;
    //! The store folder's path as given.
    fs::path m_path;
    std::string m_through;
};

/** A folder the node keeps its own files in directly (its data folder, its
 *  blocks folder, or a folder below one), reached through the folder this
 *  process locked for it (util::HeldLockedFolder) as it was held at the
 *  locking: wherever it has been moved since and whatever is under its name
 *  now, the files made, read and removed there are its own. By its path
 *  where no locked folder holds it (or it cannot be reached). */
class HeldFolderPlace
{
public:
    explicit HeldFolderPlace(const fs::path& folder);

    //! The path the folder's files are reached by: the held folder's path
    //! through its descriptor, or the folder's path.
    const fs::path& Through() const { return m_through; }

    //! The file `name` of the folder, reached through the held folder.
    fs::path File(const fs::path& name) const { return m_through / name; }

    //! The folder's path as the system names it now, for every text a user
    //! sees: where the held folder lies after any move; the path given when
    //! that cannot be told.
    fs::path CurrentPath() const;

    //! `text` with every mention of Through() replaced by CurrentPath().
    std::string Shown(const std::string& text) const;

private:
    //! Kept for as long as the place is used: its descriptor is the one
    //! Through() goes by.
    std::shared_ptr<const compat::HeldFolder> m_held;
    fs::path m_path;
    fs::path m_through;
};

#endif // ZARNOCK_NODE_KVSTORE_HELD_STORE_H
