#include <wallet/sqlite/creation_place.h>

#include <compat/files.h>
#include <util/format/tinyformat.h>
#include <wallet/sqlite/creation_mark.h>
#include <wallet/sqlite/file_format.h>
#include <wallet/sqlite/setup_leftover.h>
#include <wallet/sqlite/sqlite.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

using sqlite_format::BigEndian;
using sqlite_format::HEADER_SIZE;
using sqlite_format::JOURNAL_MAGIC;
using sqlite_format::SQLITE_MAGIC;
using sqlite_format::Varint;

/** `size` bytes of the regular file `path` from `offset` (fewer at its
 *  end); none when it is absent, no regular file or cannot be read. Opened
 *  without waiting on a named pipe and never written. */
std::optional<std::string> ReadAt(const fs::path& path, uint64_t offset, size_t size)
{
    std::string why;
    std::FILE* file{compat::OpenRegularFileForReading(fs::PathToUtf8(path), why)};
    if (!file) return std::nullopt;
    std::string bytes(size, '\0');
    if (offset > 0 && std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
        std::fclose(file);
        return std::nullopt;
    }
    bytes.resize(std::fread(bytes.data(), 1, size, file));
    std::fclose(file);
    return bytes;
}

/** The name of the first schema entry in the table leaf page `page` (whose
 *  b-tree header starts at `start`); none when it has none or it cannot be
 *  read. */
std::optional<std::string> FirstLeafName(std::string_view page, size_t start)
{
    if (page.size() < start + 8 || BigEndian(page, start + 3, 2) == 0) return std::nullopt;
    size_t at{BigEndian(page, start + 8, 2)};
    if (!Varint(page, at) || !Varint(page, at)) return std::nullopt;
    // The record: its header's length, the type of each column; the columns
    // are type, name, tbl_name, rootpage, sql.
    const size_t record{at};
    const std::optional<uint64_t> header{Varint(page, at)};
    if (!header) return std::nullopt;
    const std::optional<uint64_t> type_kind{Varint(page, at)};
    const std::optional<uint64_t> name_kind{Varint(page, at)};
    if (!type_kind || !name_kind || *type_kind < 13 || *name_kind < 13 || *type_kind % 2 == 0 ||
        *name_kind % 2 == 0)
        return std::nullopt;
    const size_t name_at{record + *header + (*type_kind - 13) / 2};
    const size_t name_size{(*name_kind - 13) / 2};
    if (name_at + name_size > page.size()) return std::nullopt;
    return std::string{page.substr(name_at, name_size)};
}

/** The name of one of the tables (or other schema entries) of the database
 *  file `file` with pages of `page_size` bytes, found from the schema's
 *  first page down its leftmost branch; none when it cannot be read. */
std::optional<std::string> SomeSchemaName(const fs::path& file, uint32_t page_size)
{
    uint32_t page_number{1};
    for (int depth = 0; depth < 16; ++depth) {
        const std::optional<std::string> page{ReadAt(file, uint64_t{page_number - 1} * page_size, page_size)};
        const size_t start{page_number == 1 ? HEADER_SIZE : 0};
        if (!page || page->size() < start + 12) return std::nullopt;
        const unsigned char kind{static_cast<unsigned char>((*page)[start])};
        if (kind == 0x0d) return FirstLeafName(*page, start);
        if (kind != 0x05 || BigEndian(*page, start + 3, 2) == 0) return std::nullopt;
        // An interior page: its first cell starts with the leftmost child's number.
        const size_t cell{BigEndian(*page, start + 12, 2)};
        if (cell + 4 > page->size()) return std::nullopt;
        page_number = BigEndian(*page, cell, 4);
        if (page_number == 0) return std::nullopt;
    }
    return std::nullopt;
}

/** Whether the journal beside `file` is one to be played back that gives
 *  the file back its length of no page: what a creation of a new file,
 *  killed before its first commit ended, leaves. */
bool JournalEmptiesFile(const fs::path& file)
{
    const std::optional<std::string> head{ReadAt(fs::path{file.native() + "-journal"}, 0, 28)};
    if (!head || head->size() < 28) return false;
    if (std::memcmp(head->data(), JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) != 0) return false;
    return BigEndian(*head, 16, 4) == 0;
}
/** What beside `file` belongs to a database in write-ahead log mode, which
 *  this node never uses: its log, or its shared memory file (the database
 *  is in use, or was left so). The engine's opening would play the log into
 *  the file and remove both, so their presence alone refuses the file. */
std::optional<std::string> WriteAheadLogBeside(const fs::path& file)
{
    const struct
    {
        const char* suffix;
        const char* what;
        const char* after;
    } sides[] = {
        {"-wal", "its write-ahead log '", "' is beside it"},
        {"-shm", "its shared memory file '", "' is beside it: it is in use, or was left so"},
    };
    for (const auto& side : sides) {
        const fs::path at{file.native() + side.suffix};
        std::error_code ec;
        // Whatever is at the name counts; nothing there is opened.
        if (fs::symlink_status(at, ec).type() == fs::file_type::not_found) continue;
        return side.what + fs::PathToUtf8(at) + side.after;
    }
    return std::nullopt;
}

/** Whether a journal beside `file` would be played back into it at its
 *  opening (it holds a header, whose first byte is not zero): what another
 *  program's transaction, interrupted, leaves. */
bool JournalToPlayBack(const fs::path& file)
{
    const fs::path journal{file.native() + "-journal"};
    std::error_code ec;
    if (fs::symlink_status(journal, ec).type() == fs::file_type::not_found) return false;
    const std::optional<std::string> head{ReadAt(journal, 0, 1)};
    // What cannot be read as a regular file is refused at the opening itself.
    return head && !head->empty() && (*head)[0] != '\0';
}

/** What the file `file` is beside, when a journal to be played back lies
 *  beside it that no creation of this node left (JournalEmptiesFile says
 *  whether one did); none when no such journal is there. */
std::optional<std::string> JournalNotLeftByCreation(const fs::path& file)
{
    if (!JournalToPlayBack(file)) return std::nullopt;
    return tinyformat::FormatToString("beside a journal '%s' that no creation of this node left (opening the "
                                      "file would play it back into it, or remove it)",
                                      fs::PathToUtf8(fs::path{file.native() + "-journal"}));
}
/** Whether anything is at the name of the journal beside `file`. */
bool JournalBeside(const fs::path& file)
{
    std::error_code ec;
    return fs::symlink_status(fs::path{file.native() + "-journal"}, ec).type() != fs::file_type::not_found;
}

/** What `file` is beside when the journal beside it is no set-up's of it. */
std::string JournalNotLeftFor(const fs::path& file)
{
    return tinyformat::FormatToString("beside a journal '%s' that no creation of this node left (opening the "
                                      "file would play it back into it, or remove it)",
                                      fs::PathToUtf8(fs::path{file.native() + "-journal"}));
}
/** What the SQLite database `file` (whose first bytes are `head`) is as
 *  its header and schema tell, when that is another program's; none when a
 *  creation may add the wallet's table to it. */
std::optional<std::string> AnotherProgramsDatabase(const fs::path& file, const std::string& head)
{
    const uint32_t size_field{BigEndian(head, 16, 2)};
    const uint32_t page_size{size_field == 1 ? 65536u : size_field};
    const bool no_tables{head.size() >= HEADER_SIZE + 8 &&
                         static_cast<unsigned char>(head[HEADER_SIZE]) == 0x0d &&
                         BigEndian(head, HEADER_SIZE + 3, 2) == 0};
    const std::optional<std::string> table{no_tables || page_size < 512 ? std::nullopt
                                                                        : SomeSchemaName(file, page_size)};
    const std::optional<std::string> description{
        ForeignDatabaseDescription(!no_tables, table, BigEndian(head, 68, 4), WalletApplicationId(),
                                   static_cast<int32_t>(BigEndian(head, 60, 4)))};
    if (!description) return std::nullopt;
    return "a database of another program (" + *description + ")";
}

/** What `file` (whose first bytes are `head`) is, written in after the
 *  set-up that made it was killed: judged as it stands, without the
 *  set-up's journal beside it, which would take that content away. */
std::string WrittenInAfterKilledSetUp(const fs::path& file, const std::string& head)
{
    const bool sqlite{head.size() >= HEADER_SIZE &&
                      std::string_view{head}.substr(0, SQLITE_MAGIC.size()) == SQLITE_MAGIC};
    const std::string what{!sqlite ? "not empty and holds no wallet database"
                           : BigEndian(head, 68, 4) == WalletApplicationId()
                               ? "a wallet database"
                               : AnotherProgramsDatabase(file, head).value_or("a database")};
    return tinyformat::FormatToString("%s, written in after the creation that made it was stopped (that "
                                      "creation's journal '%s' beside it would be played back into it and "
                                      "take that away)",
                                      what, fs::PathToUtf8(fs::path{file.native() + "-journal"}));
}
} // namespace

std::optional<std::string> ForeignDatabaseDescription(bool has_tables,
                                                      const std::optional<std::string>& table,
                                                      uint32_t application_id, uint32_t wallet_id,
                                                      int32_t user_version)
{
    // A set-up of this node's writes its table, application id and version
    // in one transaction: a file without the table has none of them set.
    if (!has_tables && (application_id == 0 || application_id == wallet_id) && user_version == 0)
        return std::nullopt;
    const std::string tables{!has_tables ? "no tables"
                             : table     ? tinyformat::FormatToString("tables such as '%s'", *table)
                                         : "tables"};
    // The version is named where it alone tells the file as another's.
    const bool own_id{application_id == 0 || application_id == wallet_id};
    const std::string version{
        has_tables || !own_id ? "" : tinyformat::FormatToString(", user version %d", user_version)};
    return tinyformat::FormatToString("application id %d, %s%s", static_cast<int32_t>(application_id), tables,
                                      version);
}

std::optional<std::string> ForeignCreationFile(const fs::path& file)
{
    const std::optional<std::string> head{ReadAt(file, 0, HEADER_SIZE + 8)};
    if (!head) return std::nullopt;
    if (const std::optional<std::string> side{WriteAheadLogBeside(file)}) {
        return "a database of another program (" + *side + ")";
    }
    // A killed creation's own journal gives the file back its length of no
    // page; any other journal to be played back is someone else's, which the
    // engine would play into the file (or, beside an empty file, remove).
    // It is a killed creation's own only when its mark names this very
    // file and that journal: one moved or exchanged in never has them.
    const std::string named{fs::PathToUtf8(file)};
    if (FileChangedSinceKilledSetUp(named)) return WrittenInAfterKilledSetUp(file, *head);
    // The mark vouches for the journal, not for what was written in the
    // file since: a database copied into it keeps its identity.
    if (JournalTiedToFile(named) && HoldsOnlyASetUpsPages(named)) return std::nullopt;
    if (JournalEmptiesFile(file)) return JournalNotLeftFor(file);
    // Beside an empty file the engine removes any journal, or writes its own over it.
    if (head->empty()) {
        if (JournalBeside(file) && !JournalIsEmptyFile(named)) return JournalNotLeftFor(file);
        return std::nullopt;
    }
    const bool sqlite{head->size() >= HEADER_SIZE &&
                      std::string_view{*head}.substr(0, SQLITE_MAGIC.size()) == SQLITE_MAGIC};
    if (!sqlite) return std::string{"not empty and holds no wallet database"};
    const uint32_t application_id{BigEndian(*head, 68, 4)};
    const uint32_t wallet_id{WalletApplicationId()};
    // This network's own file: whether it holds a wallet is the wallet's checks' to say.
    if (application_id == wallet_id) return JournalNotLeftByCreation(file);
    // The file format's read and write versions: 2 for write-ahead log mode.
    if (static_cast<unsigned char>((*head)[18]) == 2 || static_cast<unsigned char>((*head)[19]) == 2) {
        return std::string{"a database of another program (in write-ahead log mode)"};
    }
    // Its tables may be in the journal alone, the file's header not telling them.
    if (JournalToPlayBack(file)) {
        return tinyformat::FormatToString("a database of another program (its journal '%s' is beside it, "
                                          "to be played back into it)",
                                          fs::PathToUtf8(fs::path{file.native() + "-journal"}));
    }
    return AnotherProgramsDatabase(file, *head);
}

std::string ForeignCreationFileError(const std::string& name, const fs::path& path, const fs::path& file,
                                     const std::string& what)
{
    return tinyformat::FormatToString(
        "Cannot create the wallet \"%s\" at '%s': its file '%s' is %s; a new wallet "
        "is made only where no file is. Move it away, or choose another name.",
        name, fs::PathToUtf8(path), fs::PathToUtf8(file), what);
}

} // namespace wallet
