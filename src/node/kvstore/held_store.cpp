#include <node/kvstore/held_store.h>

#include <compat/held_folder.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

//! `text` with every whole mention of `through` (a path through a held
//! folder's descriptor) replaced by `current`, the folder's path now:
//! "/proc/self/fd/1" is no mention within "/proc/self/fd/12".
std::string WithCurrentPath(const std::string& text, const std::string& through, const std::string& current)
{
    std::string shown;
    size_t from{0};
    for (size_t at{text.find(through)}; at != std::string::npos; at = text.find(through, from)) {
        const size_t end{at + through.size()};
        shown.append(text, from, at - from);
        const bool whole{end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))};
        shown += whole ? current : through;
        from = end;
    }
    shown.append(text, from);
    return shown;
}

} // namespace

namespace {

//! Whether the store folder `folder` holds the block files or the block
//! index (the blocks folder, or its index folder): the folders the node
//! makes under those names.
bool HoldsBlockStorage(const fs::path& folder)
{
    const fs::path name{folder.filename()};
    return name == "blocks" || (name == "index" && folder.parent_path().filename() == "blocks");
}

//! How a start after the folder is moved back gets every block: the block
//! index could not record the blocks stored since its last flush (the stop
//! could not write it there), so only a rebuild from the files has them.
constexpr const char* BLOCK_STORAGE_REINDEX{
    " with -reindex (the block index in that folder could not record the newest blocks: -reindex reads "
    "every block back from the files)"};
//! A node that pruned its first block files away cannot rebuild from them:
//! its -reindex removes the files left and downloads the whole chain again.
constexpr const char* BLOCK_STORAGE_PRUNED{
    " without -reindex (this node has pruned its first block files, so -reindex would remove the block "
    "files left and download the whole chain again: the plain start has the blocks as of its last flush "
    "to disk, and those after it come again from its peers)"};

//! Whether the blocks folder of the store folder `folder` (held as `held`)
//! still holds the first block file, which a node that pruned no longer has.
bool HoldsFirstBlockFile(const compat::HeldFolder& held, const fs::path& folder)
{
    constexpr const char* FIRST{"blk00000.dat"};
    if (folder.filename() == "blocks") return ::faccessat(held.Descriptor(), FIRST, F_OK, 0) == 0;
    std::error_code ec;
    return std::filesystem::exists(folder.parent_path() / FIRST, ec);
}

//! The clause of HeldFolderLeftCause for the folder `was` that is `there`
//! (Nothing or Other) in its place, held as `folder`; `start_again`: how
//! the start after the move back is made, when it is not a plain one.
std::string LeftText(const compat::HeldFolder& folder, const std::string& was, compat::FolderAtPath there,
                     const char* start_again)
{
    const std::optional<std::string> now{compat::PathOfDescriptor(folder.Descriptor())};
    const std::string where{now ? "'" + *now + "'" : std::string{"a place the system does not tell"}};
    const std::string move_back{now ? "move '" + *now + "' back to '" + was + "'"
                                    : "move it back to '" + was + "'"};
    const std::string start{start_again};
    if (there == compat::FolderAtPath::Nothing) {
        return tinyformat::FormatToString(
            "the folder '%s' was moved away while the node ran: it is at %s now and holds this node's data "
            "up to now, and the node writes nothing more there. Stop the node, %s and start it again%s",
            was, where, move_back, start);
    }
    return tinyformat::FormatToString(
        "the folder '%s' was replaced while the node ran: this node's folder is at %s now and holds its data "
        "up to now, and the node writes nothing more there. Stop the node, move what is at '%s' out of the "
        "way (a copy put there is not what the node wrote), %s and start it again%s",
        was, where, was, move_back, start);
}

} // namespace

std::optional<std::string> HeldFolderLeftCause(const compat::HeldFolder& folder, const fs::path& path)
{
    fs::path spelled{path.lexically_normal()};
    if (!spelled.has_filename()) spelled = spelled.parent_path();
    const std::optional<util::LockedFolderBelow> above{util::NearestLockedFolder(spelled.parent_path())};
    if (!above || !above->folder || !above->folder->IsOpen()) return std::nullopt;
    // The locked folder above first: moved out of its own place with this
    // one in it, it is the one to move back.
    fs::path above_path{spelled.parent_path()};
    for (const std::filesystem::path& part : above->relative) {
        if (part != "." && !part.empty()) above_path = above_path.parent_path();
    }
    if (std::optional<std::string> cause{HeldFolderLeftCause(*above->folder, above_path)}) return cause;
    fs::path relative{spelled.filename()};
    if (above->relative != ".") relative = above->relative / spelled.filename();
    const compat::FolderAtPath there{above->folder->WhatLeadsTo(fs::PathToUtf8(relative), folder)};
    if (there != compat::FolderAtPath::Nothing && there != compat::FolderAtPath::Other) return std::nullopt;
    if (folder.Removed()) return std::nullopt;
    const char* start_again{!HoldsBlockStorage(spelled)            ? ""
                            : HoldsFirstBlockFile(folder, spelled) ? BLOCK_STORAGE_REINDEX
                                                                   : BLOCK_STORAGE_PRUNED};
    return LeftText(folder, fs::PathToUtf8(spelled), there, start_again);
}

HeldStorePlace::HeldStorePlace(std::shared_ptr<const compat::HeldFolder> base, fs::path relative,
                               fs::path path, std::string through)
    : m_base{std::move(base)}, m_relative{std::move(relative)}, m_path{std::move(path)}
{
    m_through = std::move(through);
}

std::optional<HeldStorePlace> HeldStorePlace::Find(const fs::path& locked_folder, const fs::path& path)
{
    if (locked_folder.empty()) return std::nullopt;
    const fs::path below{path.lexically_normal().lexically_relative(locked_folder.lexically_normal())};
    if (below.empty() || below == "." || *below.begin() == "..") return std::nullopt;
    // From the nearest locked folder, which is held, not from a folder
    // below it: that one may not exist yet, and its name is not to be
    // trusted.
    std::optional<util::LockedFolderBelow> nearest{util::NearestLockedFolder(path)};
    if (!nearest || nearest->relative == ".") return std::nullopt;
    const std::optional<std::string> through{nearest->folder->PathThroughDescriptor()};
    if (!through) return std::nullopt;
    fs::path relative{nearest->relative.lexically_normal()};
    std::string store_through{*through + "/" + fs::PathToUtf8(relative)};
    return HeldStorePlace{std::move(nearest->folder), std::move(relative), path, std::move(store_through)};
}

HeldStorePlace::Reached HeldStorePlace::Reach(bool create)
{
    auto folder{m_base};
    fs::path walked;
    for (const std::filesystem::path& part : m_relative) {
        const std::string name{fs::PathToUtf8(fs::path{part})};
        if (name.empty() || name == ".") continue;
        walked /= part;
        auto next{std::make_shared<const compat::HeldFolder>(folder->OpenEntry(name))};
        if (!next->IsOpen() && errno == ENOENT && create) {
            // Another opening may make it at the same moment: either one's
            // folder is taken.
            if (!folder->MakeFolder(name) && errno != EEXIST) return Reached::Failed;
            next = std::make_shared<const compat::HeldFolder>(folder->OpenEntry(name));
        }
        if (!next->IsOpen()) {
            const int error{errno};
            if (error == ENOENT) return Reached::Absent;
            const std::optional<compat::EntryKind> kind{folder->KindOf(name)};
            if (kind == compat::EntryKind::Link) {
                m_link = walked;
                m_link_target = folder->LinkTarget(name).value_or("(a target that cannot be read)");
                return Reached::Link;
            }
            if (kind == compat::EntryKind::Regular || kind == compat::EntryKind::Other) {
                return Reached::NotFolder;
            }
            errno = error;
            return Reached::Failed;
        }
        folder = std::move(next);
    }
    const std::optional<std::string> through{folder->PathThroughDescriptor()};
    if (!through) return Reached::Failed;
    m_store = std::move(folder);
    m_through = *through;
    return Reached::Held;
}

fs::path HeldStorePlace::LinkPath() const
{
    if (const auto current{compat::PathOfDescriptor(m_base->Descriptor())})
        return fs::path{*current} / m_link;
    return m_path;
}

fs::path HeldStorePlace::CurrentPath() const
{
    if (m_store) {
        if (const auto current{compat::PathOfDescriptor(m_store->Descriptor())}) return fs::path{*current};
    } else if (const auto current{compat::PathOfDescriptor(m_base->Descriptor())}) {
        return fs::path{*current} / m_relative;
    }
    return m_path;
}

std::optional<std::string> HeldStorePlace::LeftCause() const
{
    if (!m_store) return std::nullopt;
    return HeldFolderLeftCause(*m_store, m_path);
}

std::string HeldStorePlace::Shown(const std::string& text) const
{
    return WithCurrentPath(text, m_through, fs::PathToUtf8(CurrentPath()));
}

HeldFolderPlace::HeldFolderPlace(const fs::path& folder) : m_path{folder}, m_through{folder}
{
    std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(folder)};
    if (!held) return;
    const std::optional<std::string> through{held->PathThroughDescriptor()};
    if (!through) return;
    m_held = std::move(held);
    m_through = fs::path{*through};
}

fs::path HeldFolderPlace::CurrentPath() const
{
    if (m_held) {
        if (const auto current{compat::PathOfDescriptor(m_held->Descriptor())}) return fs::path{*current};
    }
    return m_path;
}

std::string HeldFolderPlace::Shown(const std::string& text) const
{
    if (!m_held) return text;
    return WithCurrentPath(text, fs::PathToUtf8(m_through), fs::PathToUtf8(CurrentPath()));
}
