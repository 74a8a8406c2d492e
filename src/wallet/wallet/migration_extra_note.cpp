// The note beside an extra wallet's folder that names its migration.
#include <wallet/wallet/migration_extra_note.h>

#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <util/files/fs_helpers.h>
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
constexpr uint8_t NOTE_VERSION{1};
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
        const std::string entry{fs::PathToUtf8(it->path().filename())};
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

} // namespace

fs::path ExtraNoteOf(const fs::path& extra_path)
{
    fs::path folder{extra_path};
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path() / fs::path{"." + fs::PathToUtf8(folder.filename()) + ".migration-extra"};
}

bool WriteExtraNote(const fs::path& extra_path, const std::string& migrated)
{
    DataStream stream;
    stream << NOTE_VERSION << migrated;
    const std::string bytes{std::string{NOTE_MAGIC} +
                            std::string{reinterpret_cast<const char*>(stream.data()), stream.size()}};
    const fs::path note{ExtraNoteOf(extra_path)};
    constexpr unsigned OWNER_READ_WRITE{0600};
    switch (NoteEntryAt(note)) {
    case NoteEntry::Note:
        // Left by a migration of the same wallet that never ended its
        // record (a copy of the folder, say): this migration's from now.
        return WriteWholeFile(note, bytes);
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
    const fs::path note{ExtraNoteOf(extra_path)};
    if (NoteEntryAt(note) != NoteEntry::Note) return std::nullopt;
    const auto [read, bytes] = ReadWholeFile(note, NOTE_MAX_BYTES);
    if (!read || !bytes.starts_with(NOTE_MAGIC)) return std::nullopt;
    try {
        DataStream stream{std::span{reinterpret_cast<const std::byte*>(bytes.data()) + NOTE_MAGIC.size(),
                                    bytes.size() - NOTE_MAGIC.size()}};
        uint8_t version;
        std::string migrated;
        stream >> version;
        if (version != NOTE_VERSION) return std::nullopt;
        stream >> migrated;
        return migrated;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RemoveExtraNote(const fs::path& extra_path)
{
    const fs::path note{ExtraNoteOf(extra_path)};
    RemoveKilledNoteTemporaries(note);
    if (NoteEntryAt(note) != NoteEntry::Note) return;
    std::error_code ec;
    if (!fs::remove(note, ec) && ec) {
        LogAtWarning("Failed to remove %s: %s\n", fs::PathToUtf8(note), ec.message());
        return;
    }
    CommitDirectory(note.parent_path());
}

} // namespace wallet
