#include <wallet/wallet/restore_mark.h>

#include <compat/filelock.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <wallet/sqlite/held_file.h>

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

//! A mark is named ".restore-mark.<tag>", the tag sixteen hexadecimal
//! digits; its temporary file while it is written adds ".tmp" and more.
constexpr std::string_view MARK_PREFIX{".restore-mark."};
constexpr size_t MARK_TAG_DIGITS{16};
constexpr std::string_view TEMPORARY_INFIX{".tmp"};
//! A mark is a line of three numbers; anything longer is no mark.
constexpr size_t MARK_MAX_BYTES{128};

bool HasMarkTag(std::string_view name)
{
    return name.size() >= MARK_PREFIX.size() + MARK_TAG_DIGITS && name.starts_with(MARK_PREFIX) &&
           IsHexString(name.substr(MARK_PREFIX.size(), MARK_TAG_DIGITS));
}

bool IsMarkName(std::string_view name)
{
    return name.size() == MARK_PREFIX.size() + MARK_TAG_DIGITS && HasMarkTag(name);
}

bool IsMarkTemporaryName(std::string_view name)
{
    return HasMarkTag(name) && name.substr(MARK_PREFIX.size() + MARK_TAG_DIGITS).starts_with(TEMPORARY_INFIX);
}

std::string MarkText(const compat::FileIdentity& identity, bool made_folder)
{
    return tinyformat::FormatToString("%u %u %d\n", static_cast<unsigned long long>(identity.device),
                                      static_cast<unsigned long long>(identity.inode), made_folder ? 1 : 0);
}

//! What a mark says.
struct MarkContent
{
    compat::FileIdentity identity;
    bool made_folder{false};
};

std::optional<MarkContent> ParseMark(const std::string& text)
{
    MarkContent content;
    uint64_t made{0};
    const char* at{text.data()};
    const char* const end{text.data() + text.size()};
    for (uint64_t* field : {&content.identity.device, &content.identity.inode, &made}) {
        const auto [next, ec]{std::from_chars(at, end, *field)};
        if (ec != std::errc{}) return std::nullopt;
        at = next;
        if (at == end || (*at != ' ' && *at != '\n')) return std::nullopt;
        ++at;
    }
    if (at != end || made > 1) return std::nullopt;
    content.made_folder = made == 1;
    return content;
}

/** Holds the mark at `path`: opened and locked, when the entry is still the
 *  file opened. -1 otherwise (another holder, or the file went). */
int HoldMark(const fs::path& path)
{
    const std::string text{fs::PathToUtf8(path)};
    const int fd{compat::OpenFileForLock(text)};
    if (fd < 0) return -1;
    if (!compat::TryLockFileRecords(fd) ||
        compat::IdentityOfDescriptor(fd) != compat::IdentityOfEntry(text)) {
        compat::CloseLockFile(fd);
        return -1;
    }
    return fd;
}

/** Writes a mark under a fresh name in `folder` and holds it; the path and
 *  the descriptor, or none. */
std::optional<std::pair<fs::path, int>> WriteHeldMark(const fs::path& folder,
                                                      const compat::FileIdentity& identity, bool made_folder)
{
    const uint64_t tag{FastRandomContext().Next64()};
    const fs::path path{folder / fs::path{tinyformat::FormatToString("%s%016x", std::string{MARK_PREFIX},
                                                                     static_cast<unsigned long long>(tag))}};
    std::error_code ec;
    // The name is new; a file under it was not written here and stays.
    if (fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    if (!WriteWholeFile(path, MarkText(identity, made_folder))) return std::nullopt;
    // Between the rename and the lock another restore's clean-up may take
    // the mark for stale (it names no placed file yet) and remove it: then
    // the entry is not the file held, and there is no mark.
    const int fd{HoldMark(path)};
    if (fd < 0) return std::nullopt;
    return std::pair{path, fd};
}

//! Removes the held mark while its name still reaches it, and lets it go.
void RemoveHeldMark(const fs::path& path, int fd)
{
    compat::RemoveIfOpenAs(fs::PathToUtf8(path), fd);
    compat::CloseLockFile(fd);
}

//! The regular files in `folder` whose names pass `wanted`.
template<typename Predicate> std::vector<fs::path> FilesNamed(const fs::path& folder, Predicate wanted)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        if (!wanted(it->path().filename().native())) continue;
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() == fs::file_type::regular) found.push_back(it->path());
    }
    return found;
}

} // namespace

std::optional<RestoreMark> RestoreMark::Write(const fs::path& folder, const compat::FileIdentity& identity,
                                              bool made_folder)
{
    const auto written{WriteHeldMark(folder, identity, made_folder)};
    if (!written) return std::nullopt;
    return RestoreMark{written->first, written->second, made_folder};
}

RestoreMark::RestoreMark(RestoreMark&& other) noexcept
    : m_path{std::move(other.m_path)}, m_fd{other.m_fd}, m_made_folder{other.m_made_folder}
{
    other.m_fd = -1;
}

RestoreMark::~RestoreMark()
{
    if (m_fd >= 0) RemoveHeldMark(m_path, m_fd);
}

bool RestoreMark::Rename(const compat::FileIdentity& identity)
{
    // The new mark comes before the old one goes: a kill in between leaves
    // the old one, which names no file and is stale.
    const auto written{WriteHeldMark(m_path.parent_path(), identity, m_made_folder)};
    if (!written) return false;
    if (m_fd >= 0) RemoveHeldMark(m_path, m_fd);
    m_path = written->first;
    m_fd = written->second;
    return true;
}

InterruptedRestores ClearInterruptedRestores(const fs::path& folder, const fs::path& wallet_file)
{
    InterruptedRestores found;
    for (const fs::path& temporary : FilesNamed(folder, IsMarkTemporaryName)) {
        std::error_code ec;
        fs::remove(temporary, ec);
    }
    const std::optional<compat::FileIdentity> current{compat::IdentityOfEntry(fs::PathToUtf8(wallet_file))};
    for (const fs::path& path : FilesNamed(folder, IsMarkName)) {
        // A mark somebody holds is a restore still running.
        const int fd{HoldMark(path)};
        if (fd < 0) continue;
        const auto [read, text]{ReadWholeFile(path, MARK_MAX_BYTES + 1)};
        const std::optional<MarkContent> content{read ? ParseMark(text) : std::nullopt};
        // A file open in this process is never opened again here: closing
        // that descriptor would drop the engine's locks on it.
        const compat::RecordLockProbe probe{content && current && content->identity == *current
                                                ? compat::ProbeFileRecords(fs::PathToUtf8(wallet_file))
                                                : compat::RecordLockProbe::Failed};
        if (probe == compat::RecordLockProbe::OpenHere || probe == compat::RecordLockProbe::Held) {
            compat::CloseLockFile(fd);
            continue;
        }
        if (content && current && content->identity == *current) {
            // The file that restore put in place: it goes unless somebody
            // holds it, in which case it stays with its mark.
            if (!RemoveDatabaseFileIfSame(wallet_file, content->identity)) {
                compat::CloseLockFile(fd);
                continue;
            }
            found.removed_wallet_file = true;
            found.made_folder = found.made_folder || content->made_folder;
        }
        RemoveHeldMark(path, fd);
    }
    return found;
}

void AdoptRestoredFile(const fs::path& wallet_file)
{
    const std::optional<compat::FileIdentity> loaded{compat::IdentityOfEntry(fs::PathToUtf8(wallet_file))};
    if (!loaded) return;
    for (const fs::path& path : FilesNamed(wallet_file.parent_path(), IsMarkName)) {
        const int fd{HoldMark(path)};
        if (fd < 0) continue;
        const auto [read, text]{ReadWholeFile(path, MARK_MAX_BYTES + 1)};
        const std::optional<MarkContent> content{read ? ParseMark(text) : std::nullopt};
        if (content && content->identity == *loaded) {
            RemoveHeldMark(path, fd);
        } else {
            compat::CloseLockFile(fd);
        }
    }
}

} // namespace wallet
