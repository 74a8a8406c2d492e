#include <node/kvstore/held_store.h>

#include <compat/held_folder.h>
#include <util/files/fs_helpers.h>

#include <cctype>
#include <utility>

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

HeldStorePlace::HeldStorePlace(std::shared_ptr<const compat::HeldFolder> base, fs::path relative,
                               fs::path path, std::string through)
    : m_base{std::move(base)}, m_relative{std::move(relative)}, m_path{std::move(path)}
{
    m_through = std::move(through);
}

std::optional<HeldStorePlace> HeldStorePlace::Find(const fs::path& locked_folder, const fs::path& path)
{
    if (locked_folder.empty()) return std::nullopt;
    const fs::path relative{path.lexically_normal().lexically_relative(locked_folder.lexically_normal())};
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    std::shared_ptr<const compat::HeldFolder> base{util::HeldLockedFolder(locked_folder)};
    if (!base) return std::nullopt;
    const std::optional<std::string> through{base->PathThroughDescriptor()};
    if (!through) return std::nullopt;
    return HeldStorePlace{std::move(base), relative, path, *through + "/" + fs::PathToUtf8(relative)};
}

bool HeldStorePlace::Hold()
{
    auto store{std::make_shared<const compat::HeldFolder>(m_base->ReachBelow(fs::PathToUtf8(m_relative)))};
    if (!store->IsOpen()) return false;
    const std::optional<std::string> through{store->PathThroughDescriptor()};
    if (!through) return false;
    m_store = std::move(store);
    m_through = *through;
    return true;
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
