#include <wallet/wallet/restore_mark.h>

#include <compat/filelock.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <wallet/sqlite/held_file.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

//! A folder's mark has one name, so that a load finds it without listing
//! the folder; while it is written it has a temporary name of its own,
//! ".restore-mark.<tag>.tmp", the tag sixteen hexadecimal digits.
constexpr std::string_view MARK_NAME{".restore-mark"};
constexpr size_t MARK_TAG_DIGITS{16};
constexpr std::string_view TEMPORARY_SUFFIX{".tmp"};
//! A mark is a line of six numbers and a digest; anything longer is no mark.
constexpr size_t MARK_MAX_BYTES{256};
//! The digest of the copied content: SHA-256, in hexadecimal.
constexpr size_t DIGEST_DIGITS{Sha256Hasher::OUTPUT_SIZE * 2};
//! The content is read for its digest in pieces of this size.
constexpr size_t DIGEST_READ_BYTES{1 << 16};
//! A mark is the restore's own: readable by its owner only.
constexpr unsigned MARK_MODE{0600};

bool IsMarkTemporaryName(std::string_view name)
{
    const size_t prefix{MARK_NAME.size() + 1};
    return name.size() == prefix + MARK_TAG_DIGITS + TEMPORARY_SUFFIX.size() && name.starts_with(MARK_NAME) &&
           name[MARK_NAME.size()] == '.' && IsHexString(name.substr(prefix, MARK_TAG_DIGITS)) &&
           name.ends_with(TEMPORARY_SUFFIX);
}

/** A mark's text: the identity of the file the restore places, whether the
 *  restore made the folder, the folder's identity, so that a mark that was
 *  copied into another folder never says it made that one, the file's
 *  birth time (0 where the file system keeps none), so that a file that
 *  took the placed file's inode after it went is never taken for it, and
 *  the digest of the content the restore copied, so that a file written
 *  over in place (same identity and birth time) is never taken for it. */
std::string MarkText(const PlacedFile& file, bool made_folder, const compat::FileIdentity& folder)
{
    return tinyformat::FormatToString(
        "%u %u %d %u %u %u %s\n", static_cast<unsigned long long>(file.identity.device),
        static_cast<unsigned long long>(file.identity.inode), made_folder ? 1 : 0,
        static_cast<unsigned long long>(folder.device), static_cast<unsigned long long>(folder.inode),
        static_cast<unsigned long long>(file.birth.value_or(0)), file.digest);
}

//! What a mark says.
struct MarkContent
{
    compat::FileIdentity identity;
    bool made_folder{false};
    compat::FileIdentity folder;
    //! The placed file's birth time; 0 when the file system kept none.
    uint64_t birth{0};
    //! The digest of the content the restore copied.
    std::string digest;
};

std::optional<MarkContent> ParseMark(const std::string& text)
{
    MarkContent content;
    uint64_t made{0};
    const char* at{text.data()};
    const char* const end{text.data() + text.size()};
    for (uint64_t* field : {&content.identity.device, &content.identity.inode, &made, &content.folder.device,
                            &content.folder.inode, &content.birth}) {
        const auto [next, ec]{std::from_chars(at, end, *field)};
        if (ec != std::errc{}) return std::nullopt;
        at = next;
        if (at == end || *at != ' ') return std::nullopt;
        ++at;
    }
    const std::string_view rest{at, static_cast<size_t>(end - at)};
    if (rest.size() != DIGEST_DIGITS + 1 || rest.back() != '\n' || made > 1) return std::nullopt;
    content.digest = std::string{rest.substr(0, DIGEST_DIGITS)};
    if (!IsHexString(content.digest)) return std::nullopt;
    content.made_folder = made == 1;
    return content;
}

//! Whether the mark says that its restore made `folder`, the folder it is in.
bool MadeFolder(const std::optional<MarkContent>& content, const fs::path& folder)
{
    return content && content->made_folder && compat::IdentityOf(fs::PathToUtf8(folder)) == content->folder;
}

/** Holds the mark at `path`: opened and locked, when the entry is a regular
 *  file and still the file opened. -1 otherwise (another holder, no mark,
 *  or the file went). */
int HoldMark(const fs::path& path)
{
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return -1;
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

/** Whether `wallet_file` in `folder` is still the very file the mark names,
 *  as the restore copied it: the same identity, in the folder the mark was
 *  written in, made at the birth time the mark recorded, holding the
 *  content the restore copied. Identity alone never proves it: a file made
 *  after the placed one went may take its freed inode; nor do identity and
 *  birth time: a file written over in place keeps both. Where the file
 *  system keeps no birth time nothing is proved. */
bool NamesFile(const MarkContent& content, const fs::path& folder, const fs::path& wallet_file)
{
    const std::string file{fs::PathToUtf8(wallet_file)};
    if (content.birth == 0 || compat::IdentityOfEntry(file) != content.identity) return false;
    if (compat::IdentityOf(fs::PathToUtf8(folder)) != content.folder) return false;
    const std::optional<int64_t> birth{compat::BirthTimeOfEntry(file)};
    if (!birth || *birth <= 0 || static_cast<uint64_t>(*birth) != content.birth) return false;
    return ContentDigestOf(wallet_file) == content.digest;
}

/** Whether the mark can no longer name a file that is there: the file under
 *  the wallet file's name is gone, has another identity, or another birth
 *  time than the one the mark recorded. */
bool IsStale(const MarkContent& content, const fs::path& wallet_file)
{
    const std::string file{fs::PathToUtf8(wallet_file)};
    if (compat::IdentityOfEntry(file) != content.identity) return true;
    if (content.birth == 0) return false;
    const std::optional<int64_t> birth{compat::BirthTimeOfEntry(file)};
    return birth && static_cast<uint64_t>(*birth) != content.birth;
}

/** Whether `text` is a mark of an earlier form of this node's: three, five
 *  or six numbers (the placed file's identity, whether the restore made the
 *  folder, then the folder's identity, then the birth time) on one line.
 *  Such a mark proves no file, but is a restore's own. */
bool IsEarlierMarkForm(std::string_view text)
{
    if (!text.ends_with('\n')) return false;
    text.remove_suffix(1);
    size_t fields{0};
    for (size_t at{0}; at <= text.size();) {
        const size_t space{std::min(text.find(' ', at), text.size())};
        const std::string_view field{text.substr(at, space - at)};
        if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (++fields == 3 && field != "0" && field != "1") return false;
        at = space + 1;
    }
    return fields == 3 || fields == 5 || fields == 6;
}

/** Whether `text` may be the start of a mark that a restore was killed
 *  writing under its temporary name: only what a mark is made of. */
bool IsPartialMarkText(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef \n") == std::string_view::npos;
}

//! What is under a mark's name or a mark's temporary name.
struct MarkRead
{
    //! What the mark says; none for a mark that is no mark of this form.
    std::optional<MarkContent> content;
    //! Whether it is a restore's own (of this form, of an earlier one, or,
    //! under a temporary name, one cut short): otherwise it stays.
    bool own{false};
};

MarkRead ReadMarkFile(const fs::path& path, bool temporary)
{
    const auto [read, text]{ReadWholeFile(path, MARK_MAX_BYTES + 1)};
    if (!read) return {};
    MarkRead mark{ParseMark(text), false};
    mark.own = mark.content || IsEarlierMarkForm(text) || (temporary && IsPartialMarkText(text));
    return mark;
}

//! What the mark at `path` says; none for a mark that is no mark.
std::optional<MarkContent> ReadMark(const fs::path& path) { return ReadMarkFile(path, false).content; }

/** Lets go of the file held at a mark's name `path` that does not read as
 *  a mark of this node's: it was not written by a restore (a user's file
 *  under that name, say), so it tells nothing of one and is not removed;
 *  logged, so that the user learns why it stays. */
void LeaveForeignMark(const fs::path& path, int fd)
{
    compat::CloseLockFile(fd);
    // A restore works in its folder through the folder it holds open: the
    // text names where that folder lies now.
    fs::path shown{path};
    if (fs::PathToUtf8(path.parent_path()).starts_with("/proc/self/fd/")) {
        std::error_code ec;
        const fs::path folder{fs::read_symlink(path.parent_path(), ec)};
        if (!ec && folder.is_absolute()) shown = folder / path.filename();
    }
    LogAtWarning(
        "The file %s is not a restore mark of this node's (it does not hold one); it is left as it is. "
        "Move it away if it is not needed: a restore into this folder marks what it places under that "
        "name.",
        fs::PathToUtf8(shown));
}

/** Writes the text of a mark, synced, under a temporary name of its own in
 *  `folder`, and holds it: the path and the descriptor, or none. */
std::optional<std::pair<fs::path, int>> WriteHeldTemporary(const fs::path& folder, const PlacedFile& file,
                                                           bool made_folder)
{
    const uint64_t tag{FastRandomContext().Next64()};
    const fs::path path{folder / fs::path{tinyformat::FormatToString("%s.%016x%s", std::string{MARK_NAME},
                                                                     static_cast<unsigned long long>(tag),
                                                                     std::string{TEMPORARY_SUFFIX})}};
    std::error_code ec;
    // The name is new; a file under it was not written here and stays.
    if (fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    const std::optional<compat::FileIdentity> folder_identity{compat::IdentityOf(fs::PathToUtf8(folder))};
    if (!folder_identity) return std::nullopt;
    if (compat::WritePrivateFile(fs::PathToUtf8(path), MarkText(file, made_folder, *folder_identity),
                                 MARK_MODE) != compat::PrivateWriteResult::Ok) {
        fs::remove(path, ec);
        return std::nullopt;
    }
    const int fd{HoldMark(path)};
    if (fd < 0) {
        fs::remove(path, ec);
        return std::nullopt;
    }
    return std::pair{path, fd};
}

//! Removes the held mark while its name still reaches it, and lets it go.
void RemoveHeldMark(const fs::path& path, int fd)
{
    compat::RemoveIfOpenAs(fs::PathToUtf8(path), fd);
    compat::CloseLockFile(fd);
}

/** Gives the held temporary mark the mark's name, never over anything
 *  under it; the descriptor holding the mark now, or -1 (the temporary
 *  file gone either way). */
int PutInPlace(const fs::path& temporary, int fd, const fs::path& mark)
{
    if (!compat::MoveFileExclusively(fs::PathToUtf8(temporary), fs::PathToUtf8(mark))) {
        RemoveHeldMark(temporary, fd);
        return -1;
    }
    CommitDirectory(mark.parent_path());
    if (compat::IdentityOfDescriptor(fd) == compat::IdentityOfEntry(fs::PathToUtf8(mark))) return fd;
    // A file system without links or an exclusive rename copied the mark:
    // the copy is the one to hold.
    compat::CloseLockFile(fd);
    return HoldMark(mark);
}

} // namespace

fs::path RestoreMarkPath(const fs::path& folder) { return folder / fs::path{std::string{MARK_NAME}}; }

bool IsRestoreMarkName(std::string_view name) { return name == MARK_NAME || IsMarkTemporaryName(name); }

std::optional<std::string> ContentDigestOf(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    if (!in) return std::nullopt;
    Sha256Hasher hasher;
    std::vector<char> piece(DIGEST_READ_BYTES);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        hasher.Append(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(in.gcount()));
    }
    if (!in.eof()) return std::nullopt;
    unsigned char digest[Sha256Hasher::OUTPUT_SIZE];
    hasher.Digest(digest);
    return BytesToHex(digest);
}

std::optional<RestoreMark> RestoreMark::Write(const fs::path& folder, const PlacedFile& file,
                                              bool made_folder)
{
    const auto written{WriteHeldTemporary(folder, file, made_folder)};
    if (!written) return std::nullopt;
    const fs::path mark{RestoreMarkPath(folder)};
    // A mark there already is another restore's, running: this one goes on
    // without one.
    const int fd{PutInPlace(written->first, written->second, mark)};
    if (fd < 0) return std::nullopt;
    return RestoreMark{mark, fd, made_folder};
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

bool RestoreMark::Rename(const PlacedFile& file)
{
    const auto written{WriteHeldTemporary(m_path.parent_path(), file, m_made_folder)};
    if (!written) return false;
    // The mark under its name is still this restore's own (held here): it
    // is replaced in one step, so that the placed file is marked throughout.
    std::error_code ec;
    if (compat::IdentityOfDescriptor(m_fd) != compat::IdentityOfEntry(fs::PathToUtf8(m_path))) {
        RemoveHeldMark(written->first, written->second);
        return false;
    }
    fs::rename(written->first, m_path, ec);
    if (ec) {
        RemoveHeldMark(written->first, written->second);
        return false;
    }
    CommitDirectory(m_path.parent_path());
    compat::CloseLockFile(m_fd);
    m_fd = written->second;
    return true;
}

InterruptedRestores ClearInterruptedRestores(const fs::path& folder, const fs::path& wallet_file)
{
    InterruptedRestores found;
    // The temporary files of marks that a kill left before they got the
    // mark's name (what they say of the folder still holds); one a running
    // restore holds stays.
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        if (!IsMarkTemporaryName(it->path().filename().native())) continue;
        const int fd{HoldMark(it->path())};
        if (fd < 0) continue;
        const MarkRead read{ReadMarkFile(it->path(), /*temporary=*/true)};
        if (!read.own) {
            LeaveForeignMark(it->path(), fd);
            continue;
        }
        found.made_folder = found.made_folder || MadeFolder(read.content, folder);
        RemoveHeldMark(it->path(), fd);
    }
    const fs::path path{RestoreMarkPath(folder)};
    // A mark somebody holds is a restore still running.
    const int fd{HoldMark(path)};
    if (fd < 0) return found;
    const MarkRead read{ReadMarkFile(path, /*temporary=*/false)};
    if (!read.own) {
        // The restore goes on as if no mark were there: its own mark then
        // cannot take the name, as when another restore's mark is there.
        LeaveForeignMark(path, fd);
        return found;
    }
    const std::optional<MarkContent>& content{read.content};
    if (content && NamesFile(*content, folder, wallet_file)) {
        // A file open in this process is never opened again here: closing
        // that descriptor would drop the engine's locks on it.
        const compat::RecordLockProbe probe{compat::ProbeFileRecords(fs::PathToUtf8(wallet_file))};
        // The file that restore put in place: it goes unless somebody holds
        // it, in which case it stays with its mark.
        if (probe == compat::RecordLockProbe::OpenHere || probe == compat::RecordLockProbe::Held ||
            !RemoveDatabaseFileIfSame(wallet_file, content->identity)) {
            compat::CloseLockFile(fd);
            return found;
        }
        found.removed_wallet_file = true;
    }
    // The folder that restore made is the retry's to remove again when it
    // fails, and only then when empty.
    found.made_folder = found.made_folder || MadeFolder(content, folder);
    RemoveHeldMark(path, fd);
    return found;
}

void DropStaleRestoreMark(const fs::path& folder, const fs::path& wallet_file)
{
    const fs::path path{RestoreMarkPath(folder)};
    // No mark, the usual case, costs one look-up of its name; a mark that
    // somebody holds is a restore still running.
    const int fd{HoldMark(path)};
    if (fd < 0) return;
    const MarkRead read{ReadMarkFile(path, /*temporary=*/false)};
    if (!read.own) {
        LeaveForeignMark(path, fd);
    } else if (!read.content || IsStale(*read.content, wallet_file)) {
        RemoveHeldMark(path, fd);
    } else {
        compat::CloseLockFile(fd);
    }
}

void AdoptRestoredFile(const fs::path& wallet_file)
{
    const fs::path path{RestoreMarkPath(wallet_file.parent_path())};
    // No mark, the usual case, costs one look-up of its name.
    const int fd{HoldMark(path)};
    if (fd < 0) return;
    const std::optional<MarkContent> content{ReadMark(path)};
    const std::optional<compat::FileIdentity> loaded{compat::IdentityOfEntry(fs::PathToUtf8(wallet_file))};
    if (content && loaded && content->identity == *loaded) {
        RemoveHeldMark(path, fd);
    } else {
        compat::CloseLockFile(fd);
    }
}

} // namespace wallet
