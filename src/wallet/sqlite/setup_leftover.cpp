#include <wallet/sqlite/setup_leftover.h>

#include <compat/files.h>
#include <wallet/sqlite/file_format.h>
#include <wallet/sqlite/sqlite.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace wallet {

namespace {

using sqlite_format::BigEndian;
using sqlite_format::HEADER_SIZE;
using sqlite_format::JOURNAL_MAGIC;
using sqlite_format::SQLITE_MAGIC;
using sqlite_format::Varint;

//! A set-up writes the schema page and the two pages of the wallet table
//! and its index; a file of more pages than this is no set-up's by far.
constexpr uint64_t MAX_SETUP_PAGES{8};
//! The names a set-up gives its schema entries.
constexpr std::array<std::string_view, 2> SETUP_ENTRIES{"main", "sqlite_autoindex_main_1"};

/** The whole regular file `path` when it holds at most `limit` bytes. */
std::optional<std::string> ReadSmallFile(const std::string& path, uint64_t limit)
{
    std::string why;
    std::FILE* file{compat::OpenRegularFileForReading(path, why)};
    if (!file) return std::nullopt;
    struct stat st
    {
    };
    if (::fstat(::fileno(file), &st) != 0 || static_cast<uint64_t>(st.st_size) > limit) {
        std::fclose(file);
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    return bytes;
}

//! The bytes a record's column of serial type `type` takes.
uint64_t ColumnSize(uint64_t type)
{
    static constexpr std::array<uint64_t, 12> fixed{0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    return type < 12 ? fixed[type] : (type - 12) / 2;
}

bool AllZero(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

struct SchemaEntry
{
    std::string name;
    uint32_t root{0};
};

/** The name and root page of the schema entry in the cell at `at` of the
 *  page `page`; none when it is not one a set-up's small entries make. */
std::optional<SchemaEntry> ReadSchemaCell(std::string_view page, size_t at)
{
    const std::optional<uint64_t> payload{Varint(page, at)};
    if (!payload || !Varint(page, at)) return std::nullopt;
    // A payload that does not fit the page spills to overflow pages: no
    // set-up's entry is that long.
    if (at + *payload > page.size()) return std::nullopt;
    const std::string_view record{page.substr(at, *payload)};
    size_t head{0};
    const std::optional<uint64_t> header{Varint(record, head)};
    if (!header || *header > record.size()) return std::nullopt;
    std::vector<uint64_t> types;
    while (head < *header) {
        const std::optional<uint64_t> type{Varint(record, head)};
        if (!type) return std::nullopt;
        types.push_back(*type);
    }
    // type, name, tbl_name, rootpage, sql
    if (types.size() < 4 || types[1] < 13 || types[1] % 2 == 0 || types[3] < 1 || types[3] > 4)
        return std::nullopt;
    size_t column{*header};
    const size_t name_at{column + ColumnSize(types[0])};
    const size_t root_at{name_at + ColumnSize(types[1]) + ColumnSize(types[2])};
    const size_t root_size{ColumnSize(types[3])};
    if (root_at + root_size > record.size()) return std::nullopt;
    return SchemaEntry{std::string{record.substr(name_at, ColumnSize(types[1]))},
                       BigEndian(record, root_at, root_size)};
}

/** The schema entries of the schema page `page` (the file's first page);
 *  none when it is no single leaf of entries that can be read. */
std::optional<std::vector<SchemaEntry>> ReadSchemaPage(std::string_view page)
{
    if (page.size() < HEADER_SIZE + 8 || static_cast<unsigned char>(page[HEADER_SIZE]) != 0x0d)
        return std::nullopt;
    const uint32_t cells{BigEndian(page, HEADER_SIZE + 3, 2)};
    std::vector<SchemaEntry> entries;
    for (uint32_t i = 0; i < cells; ++i) {
        const size_t pointer{HEADER_SIZE + 8 + 2 * size_t{i}};
        if (pointer + 2 > page.size()) return std::nullopt;
        const std::optional<SchemaEntry> entry{ReadSchemaCell(page, BigEndian(page, pointer, 2))};
        if (!entry) return std::nullopt;
        entries.push_back(*entry);
    }
    return entries;
}

/** Whether the page `page` holds no row: a leaf of a table or an index
 *  with no cell, or zero bytes only (a write the set-up had not synced). */
bool EmptyPage(std::string_view page)
{
    if (AllZero(page)) return true;
    const unsigned char kind{static_cast<unsigned char>(page[0])};
    return page.size() >= 8 && (kind == 0x0d || kind == 0x0a) && BigEndian(page, 3, 2) == 0;
}

} // namespace

std::optional<std::vector<std::string>> SchemaEntryNames(std::string_view first_page)
{
    const std::optional<std::vector<SchemaEntry>> entries{ReadSchemaPage(first_page)};
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    for (const SchemaEntry& entry : *entries)
        names.push_back(entry.name);
    return names;
}

bool SetupJournalToPlayBack(const std::string& file)
{
    std::string why;
    std::FILE* journal{compat::OpenRegularFileForReading(file + "-journal", why)};
    if (!journal) return false;
    unsigned char head[28]{};
    const size_t got{std::fread(head, 1, sizeof(head), journal)};
    std::fclose(journal);
    return got == sizeof(head) && std::memcmp(head, JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) == 0;
}

bool HoldsOnlyASetUpsPages(const std::string& file)
{
    const std::optional<std::string> bytes{ReadSmallFile(file, MAX_SETUP_PAGES * 65536)};
    if (!bytes) return false;
    if (AllZero(*bytes)) return true;
    const std::string_view all{*bytes};
    if (all.size() < HEADER_SIZE || all.substr(0, SQLITE_MAGIC.size()) != SQLITE_MAGIC) return false;
    const uint32_t size_field{BigEndian(all, 16, 2)};
    const uint64_t page_size{size_field == 1 ? 65536u : size_field};
    if (page_size < 512 || all.size() > MAX_SETUP_PAGES * page_size) return false;
    const uint32_t application_id{BigEndian(all, 68, 4)};
    if (application_id != 0 && application_id != WalletApplicationId()) return false;
    if (BigEndian(all, 60, 4) != static_cast<uint32_t>(WALLET_SCHEMA_VERSION)) return false;
    const std::optional<std::vector<SchemaEntry>> entries{ReadSchemaPage(all.substr(0, page_size))};
    if (!entries) return false;
    uint64_t last_page{1};
    for (const SchemaEntry& entry : *entries) {
        if (std::find(SETUP_ENTRIES.begin(), SETUP_ENTRIES.end(), entry.name) == SETUP_ENTRIES.end())
            return false;
        if (entry.root < 2) return false;
        last_page = std::max<uint64_t>(last_page, entry.root);
        const uint64_t offset{(uint64_t{entry.root} - 1) * page_size};
        if (offset < all.size() && !EmptyPage(all.substr(offset, page_size))) return false;
    }
    // A page past the set-up's holds someone else's rows, or their free pages.
    return all.size() <= last_page * page_size;
}

} // namespace wallet
