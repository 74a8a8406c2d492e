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

/** Why nothing more is written in the folder held as `folder` since it was
 *  held at `path`: the folder was moved out of the locked folder above it
 *  (the data folder, say) while the node ran, or replaced there (by a copy),
 *  so what the node writes would go to a folder outside the place it is
 *  kept, which a restart would not find. A locked folder moved whole, with
 *  everything in it, keeps the node's files together and is no such case.
 *  The clause names both places and the way out; none while the folder is
 *  in its place, when no locked folder is above it, when it was removed or
 *  when the system cannot tell. The outermost folder that left its place
 *  is the one named. */
std::optional<std::string> HeldFolderLeftCause(const compat::HeldFolder& folder, const fs::path& path);

/** The place of one store: the path every file operation of the store goes
 *  by, and the store folder's current path for every text a user sees. */
class HeldStorePlace
{
public:
    //! The store `path` below the locked folder `locked_folder`, reached
    //! through the nearest folder this process locked that holds it, as held
    //! at the locking. None when `locked_folder` is empty or does not hold
    //! `path`, or no folder this process locked holds it: the store then
    //! goes by its path.
    static std::optional<HeldStorePlace> Find(const fs::path& locked_folder, const fs::path& path);

    //! The path the store's files are reached by: the held store folder
    //! itself once Hold found it, before that the store folder's name looked
    //! up from the held locked folder.
    const std::string& Through() const { return m_through; }

    //! What Reach found on the way down to the store folder.
    enum class Reached {
        Held,      //!< the store folder is held
        Absent,    //!< a folder on the way is missing (not made)
        Link,      //!< a symbolic link is on the way (LinkPath, LinkTarget)
        NotFolder, //!< something other than a folder or a link is on the way
        Failed,    //!< the system refused (errno tells why)
    };

    //! Walks down from the held locked folder to the store folder one entry
    //! at a time, each opened as the entry itself, never through a symbolic
    //! link; with `create` every missing folder on the way is made there,
    //! in the folder above as held. On Held the store folder itself is held
    //! and from then on every file of the store is reached through it,
    //! whatever happens to any name on the way; otherwise nothing changed.
    //! The store folder and the folders between it and the locked folder
    //! are the node's own: a link there may lead into another node's store,
    //! whose owner need not be running to guard it.
    Reached Reach(bool create);

    //! Reach without making anything: false when the store folder is not held.
    bool Hold() { return Reach(/*create=*/false) == Reached::Held; }

    //! After Reach found a link: the link's path as the system names it now,
    //! and where it leads as written in it.
    fs::path LinkPath() const;
    const std::string& LinkTarget() const { return m_link_target; }

    //! The store folder's path as the system names it now: where the held
    //! folder lies after any move; the path given when that cannot be told.
    fs::path CurrentPath() const;

    //! `text` with every mention of Through() replaced by CurrentPath().
    std::string Shown(const std::string& text) const;

    //! HeldFolderLeftCause of the held store folder (none before it is
    //! held).
    std::optional<std::string> LeftCause() const;

private:
    HeldStorePlace(std::shared_ptr<const compat::HeldFolder> base, fs::path relative, fs::path path,
                   std::string through);

    //! The held locked folder, and the store folder below it once held.
    std::shared_ptr<const compat::HeldFolder> m_base;
    std::shared_ptr<const compat::HeldFolder> m_store;
    //! The store folder relative to the locked folder.
    fs::path m_relative;
    //! The link Reach found, relative to the locked folder, and its target.
    fs::path m_link;
    std::string m_link_target;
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
