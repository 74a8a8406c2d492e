// The note beside an extra wallet's folder that names its migration.
#include <wallet/wallet/migration_extra_note.h>

#include <wallet/db/migration_names.h>

#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <util/files/fs_helpers.h>
#include <util/files/path_text.h>
#include <util/logging/logging.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace wallet {
namespace {

//! No wallet file (a legacy file or an SQLite database) and no migration
//! record begins with these bytes.
constexpr std::string_view NOTE_MAGIC{"\x7fwallet migration extra\n"};
//! Version 1 names the wallet only; version 2 also the migration that
//! wrote it.
constexpr uint8_t NOTE_VERSION_NAME_ONLY{1};
constexpr uint8_t NOTE_VERSION{2};
//! A note holds one wallet name.
constexpr size_t NOTE_MAX_BYTES{1 << 16};

enum class NoteEntry { Absent, Note, Foreign };

NoteEntry NoteEntryAt(const fs::path& note)
{
    std::error_code ec;
    const fs::file_status status{fs::symlink_status(note, ec)};
    if (status.type() == fs::file_type::not_found) return NoteEntry::Absent;
    if (ec || !fs::is_regular_file(status)) return NoteEntry::Foreign;
    std::ifstream in{note, std::ios::binary};
    std::string first(NOTE_MAGIC.size(), '\0');
    in.read(first.data(), static_cast<std::streamsize>(first.size()));
    return in.gcount() == static_cast<std::streamsize>(first.size()) && first == NOTE_MAGIC
               ? NoteEntry::Note
               : NoteEntry::Foreign;
}

//! The random characters a whole-file write's temporary name ends with.
constexpr size_t TEMPORARY_RANDOM{6};

/** Removes what a write of the note killed part way left beside it: its
 *  temporaries ("<note>.tmp" and the random characters), each only while it
 *  holds a note's text or the start of one. Only the migration whose record
 *  names the extra writes its note, and its record ends only once it no
 *  longer runs. */
void RemoveKilledNoteTemporaries(const fs::path& note)
{
    const std::string start{fs::PathToUtf8(note.filename()) + ".tmp"};
    bool removed{false};
    std::error_code ec;
    for (fs::directory_iterator it{note.parent_path(), ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string entry{fs::PathText(it->path().filename()).value_or("")};
        if (entry.size() != start.size() + TEMPORARY_RANDOM || !entry.starts_with(start)) continue;
        std::error_code status_ec;
        if (!fs::is_regular_file(fs::symlink_status(it->path(), status_ec))) continue;
        std::ifstream in{it->path(), std::ios::binary};
        std::string first(NOTE_MAGIC.size(), '\0');
        in.read(first.data(), static_cast<std::streamsize>(first.size()));
        first.resize(static_cast<size_t>(in.gcount()));
        if (!NOTE_MAGIC.starts_with(first)) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec)) {
            LogAtInfo("Removed %s, left by an interrupted migration\n", fs::PathToUtf8(it->path()));
            removed = true;
        }
    }
    if (removed) CommitDirectory(note.parent_path());
}

struct NoteContent
{
    std::string migrated;
    //! None in a note of the first version.
    std::optional<compat::FileIdentity> owner;
};

std::optional<NoteContent> ReadNote(const fs::path& note)
{
    if (NoteEntryAt(note) != NoteEntry::Note) return std::nullopt;
    const auto [read, bytes] = ReadWholeFile(note, NOTE_MAX_BYTES);
    if (!read || !bytes.starts_with(NOTE_MAGIC)) return std::nullopt;
    try {
        DataStream stream{std::span{reinterpret_cast<const std::byte*>(bytes.data()) + NOTE_MAGIC.size(),
                                    bytes.size() - NOTE_MAGIC.size()}};
        uint8_t version;
        NoteContent content;
        stream >> version;
        if (version != NOTE_VERSION && version != NOTE_VERSION_NAME_ONLY) return std::nullopt;
        stream >> content.migrated;
        if (version == NOTE_VERSION) {
            compat::FileIdentity owner;
            stream >> owner.device >> owner.inode;
            content.owner = owner;
        }
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

//! Whether the note `content` is the migration `owner`'s to replace or
//! remove: an older note names no migration, and was taken as any's.
bool IsOwnedBy(const NoteContent& content, const compat::FileIdentity& owner)
{
    return !content.owner || *content.owner == owner;
}

} // namespace

fs::path ExtraNoteOf(const fs::path& extra_path) { return ExtraNoteNameOf(extra_path); }

bool WriteExtraNote(const fs::path& extra_path, const std::string& migrated,
                    const compat::FileIdentity& owner)
{
    DataStream stream;
    stream << NOTE_VERSION << migrated << owner.device << owner.inode;
    const std::string bytes{std::string{NOTE_MAGIC} +
                            std::string{reinterpret_cast<const char*>(stream.data()), stream.size()}};
    const fs::path note{ExtraNoteOf(extra_path)};
    constexpr unsigned OWNER_READ_WRITE{0600};
    switch (NoteEntryAt(note)) {
    case NoteEntry::Note: {
        const std::optional<NoteContent> there{ReadNote(note)};
        // Left by this migration before (its record never ended): written
        // again.
        if (there && IsOwnedBy(*there, owner)) return WriteWholeFile(note, bytes);
        // Another migration's (of a wallet of this name moved away, say),
        // which still needs it: kept, and it names this wallet already.
        if (there && there->migrated == migrated) return true;
        errno = EEXIST;
        return false;
    }
    case NoteEntry::Absent:
        return compat::CreateFileContentsExclusively(fs::PathToUtf8(note), bytes, OWNER_READ_WRITE);
    case NoteEntry::Foreign:
        errno = EEXIST;
        return false;
    }
    return false;
}

std::optional<std::string> ReadExtraNote(const fs::path& extra_path)
{
    const std::optional<NoteContent> content{ReadNote(ExtraNoteOf(extra_path))};
    if (!content) return std::nullopt;
    return content->migrated;
}

void RemoveExtraNote(const fs::path& extra_path, const compat::FileIdentity& owner)
{
    const fs::path note{ExtraNoteOf(extra_path)};
    RemoveKilledNoteTemporaries(note);
    const std::optional<NoteContent> content{ReadNote(note)};
    if (!content || !IsOwnedBy(*content, owner)) return;
    std::error_code ec;
    if (!fs::remove(note, ec) && ec) {
        LogAtWarning("Failed to remove %s: %s\n", fs::PathToUtf8(note), ec.message());
        return;
    }
    CommitDirectory(note.parent_path());
}

} // namespace wallet
