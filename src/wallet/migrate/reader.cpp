/*
 * Turns a legacy B-tree database file into key/value records held in memory, refusing it at the
 * first broken rule. Control runs from the outer metadata page, through a check of the file size
 * and of the log sequence numbers, to the outer root page, which names one subdatabase whose tree
 * is then walked. PageFile owns the open file and a single page buffer, so views and items taken
 * from a page hold only until the next read. The layout must be set from the checked metadata
 * before pages are read through PageFile, because its buffer size and page limit come from there.
 */
#include <wallet/migrate/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace wallet {
namespace {

constexpr uint32_t BTREE_MAGIC{0x00053162};
// The bytes of BTREE_MAGIC reversed: what a little-endian read gives when the file was written in
// big-endian order.
constexpr uint32_t BTREE_MAGIC_OTHER_ORDER{0x62310500};
constexpr uint32_t DB_VERSION{9};
constexpr uint32_t SUBDATABASES_FLAG{0x20};
constexpr uint32_t MIN_PAGE_SIZE{512};
constexpr uint32_t MAX_PAGE_SIZE{65536};
// Equal to the smallest page size accepted, so taking this many bytes from the front of a page is
// within bounds for every page size.
constexpr size_t META_PAGE_SIZE{512};
constexpr size_t PAGE_HEADER_SIZE{26};
constexpr size_t ITEM_HEADER_SIZE{3};
//! An overflow item and the fixed part of an internal item are 12 bytes.
constexpr size_t FIXED_ITEM_SIZE{12};

enum PageType : uint8_t {
    BTREE_INTERNAL = 3,
    BTREE_LEAF = 5,
    OVERFLOW_PAGE = 7,
    BTREE_META = 9,
};

enum ItemType : uint8_t {
    KEYDATA = 1,
    OVERFLOW_DATA = 3,
};
// High bit of an item's type byte, kept apart from the type itself: 0x81 is a deleted KEYDATA
// item, 0x01 a live one.
constexpr uint8_t ITEM_DELETED{0x80};

const std::vector<std::byte> SUBDATABASE_NAME{std::byte{'m'}, std::byte{'a'}, std::byte{'i'}, std::byte{'n'}};

/** Fields of a page in the byte order of the machine that wrote it. */
class PageView
{
public:
    // Borrows the bytes, so the buffer must outlive the view and keep its contents while fields
    // are read. The accessors take offsets as given; callers compare them with size() first.
    PageView(std::span<const std::byte> bytes, bool other_order) : m_bytes(bytes), m_other_order(other_order)
    {}

    uint8_t U8(size_t offset) const { return static_cast<uint8_t>(m_bytes[offset]); }
    uint16_t U16(size_t offset) const
    {
        // Assembles the value as little-endian whatever the host is, then swaps if needed: bytes
        // 12 34 (hex) give 0x3412, or 0x1234 when the file has the other order.
        const uint16_t v = uint16_t(U8(offset)) | uint16_t(U8(offset + 1)) << 8;
        return m_other_order ? uint16_t(v >> 8 | v << 8) : v;
    }
    uint32_t U32(size_t offset) const
    {
        const uint32_t v = uint32_t{U8(offset)} | uint32_t{U8(offset + 1)} << 8 |
                           uint32_t{U8(offset + 2)} << 16 | uint32_t{U8(offset + 3)} << 24;
        return m_other_order ? __builtin_bswap32(v) : v;
    }
    std::span<const std::byte> Bytes(size_t offset, size_t length) const
    {
        return m_bytes.subspan(offset, length);
    }
    size_t size() const { return m_bytes.size(); }

private:
    std::span<const std::byte> m_bytes;
    bool m_other_order;
};

struct MetaPage
{
    bool other_order{false};
    uint32_t page_size{0};
    uint8_t encrypt_algorithm{0};
    uint32_t last_page{0};
    uint32_t root{0};
};

struct PageHeader
{
    uint32_t next_page{0};
    uint16_t entries{0};
    // On an overflow page this is the number of data bytes that follow the header; ReadOverflow
    // relies on it.
    uint16_t high_free_offset{0};
    uint8_t level{0};
    uint8_t type{0};
};

/** One item of a leaf or internal page; `data` points into the page buffer. */
struct Item
{
    bool deleted{false};
    uint8_t type{0};
    uint16_t length{0};
    // Set for KEYDATA items of a leaf only. It is a view, so it must be copied before PageFile
    // reads another page.
    std::span<const std::byte> data;
    //! Overflow item: first page of its chain and the total length;
    //! internal item: the child page.
    uint32_t page{0};
    uint32_t total_length{0};
};

/** Reads the metadata page from `bytes` (its first 512 bytes) and checks it. */
MetaPage ParseMetaPage(std::span<const std::byte> bytes, uint32_t expected_page)
{
    // The magic tells the byte order of every field read after it.
    const uint32_t raw_magic = PageView{bytes, false}.U32(12);
    // An unknown magic leaves this false and is refused by the check of the magic below.
    const bool other_order = raw_magic == BTREE_MAGIC_OTHER_ORDER;
    const PageView view{bytes, other_order};
    if (view.U32(8) != expected_page) throw std::runtime_error("Meta page number mismatch");
    if (view.U32(12) != BTREE_MAGIC) throw std::runtime_error("Not a BDB file");
    if (view.U32(16) != DB_VERSION) throw std::runtime_error("Unsupported BDB data file version number");
    MetaPage meta;
    meta.other_order = other_order;
    meta.page_size = view.U32(20);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096 and is refused. The lower bound also keeps zero out, which matters because the
    // caller divides by this size.
    if (meta.page_size < MIN_PAGE_SIZE || meta.page_size > MAX_PAGE_SIZE ||
        (meta.page_size & (meta.page_size - 1)) != 0) {
        throw std::runtime_error("Bad page size");
    }
    meta.encrypt_algorithm = view.U8(24);
    if (view.U8(25) != BTREE_META)
        throw std::runtime_error("Unexpected page type, should be 9 (BTree Metadata)");
    meta.last_page = view.U32(32);
    // Compared for equality rather than tested as a bit, so a file with further flags set is
    // refused too.
    if (view.U32(48) != SUBDATABASES_FLAG) {
        throw std::runtime_error("Unexpected database flags, should only be 0x20 (subdatabases)");
    }
    meta.root = view.U32(88);
    return meta;
}

PageHeader ParsePageHeader(const PageView& page, uint32_t expected_page)
{
    // Each page stores its own number, so a page found at the wrong place in the file is caught
    // before its other fields are used.
    if (page.U32(8) != expected_page) throw std::runtime_error("Page number mismatch");
    PageHeader header;
    header.next_page = page.U32(16);
    header.entries = page.U16(20);
    header.high_free_offset = page.U16(22);
    header.level = page.U8(24);
    header.type = page.U8(25);
    // Overflow pages lie outside the tree and must have level 0; every other type needs at least
    // 1. WalkSubdatabase depends on this when it subtracts one from a level.
    if (header.type == OVERFLOW_PAGE ? header.level != 0 : header.level == 0) {
        throw std::runtime_error("Bad btree level");
    }
    return header;
}

/** The items of a leaf (`leaf`) or internal page in index order. Every item
 *  offset and length is checked against the index before it and against the
 *  end of the page, so no item is read from bytes outside its page. */
std::vector<Item> ParseItems(const PageView& page, const PageHeader& header, bool leaf)
{
    const char* position_error =
        leaf ? "Data record position not in page" : "Internal record position not in page";
    const size_t page_size = page.size();
    std::vector<Item> items;
    items.reserve(header.entries);
    for (size_t i = 0; i < header.entries; ++i) {
        // End of the index up to and including entry i. The first item gives 26 + 2 = 28, so its
        // offset must be at least 28, and in a 512-byte page at most 509 to leave room for the
        // 3-byte item header.
        const size_t index_end = PAGE_HEADER_SIZE + 2 * (i + 1);
        if (index_end > page_size) throw std::runtime_error(position_error);
        const size_t offset = page.U16(PAGE_HEADER_SIZE + 2 * i);
        if (offset < index_end || offset + ITEM_HEADER_SIZE > page_size)
            throw std::runtime_error(position_error);
        Item item;
        item.length = page.U16(offset);
        const uint8_t type_byte = page.U8(offset + 2);
        item.deleted = (type_byte & ITEM_DELETED) != 0;
        item.type = type_byte & ~ITEM_DELETED;
        if (leaf) {
            if (item.type == KEYDATA) {
                if (offset + ITEM_HEADER_SIZE + item.length > page_size)
                    throw std::runtime_error(position_error);
                item.data = page.Bytes(offset + ITEM_HEADER_SIZE, item.length);
            } else if (item.type == OVERFLOW_DATA) {
                // The page number and total length sit at bytes 4 to 11 of the item, so all 12
                // bytes must fit before they are read.
                if (offset + FIXED_ITEM_SIZE > page_size) throw std::runtime_error(position_error);
                item.page = page.U32(offset + 4);
                item.total_length = page.U32(offset + 8);
            } else {
                throw std::runtime_error("Unknown record type in records page");
            }
        } else {
            if (item.type != KEYDATA) throw std::runtime_error("Unknown record type in internal page");
            // The key bytes after the fixed part must fit in the page, yet they are not kept: the
            // walk goes to every live child and needs no key to choose between them.
            if (offset + FIXED_ITEM_SIZE + item.length > page_size) throw std::runtime_error(position_error);
            item.page = page.U32(offset + 4);
        }
        items.push_back(item);
    }
    return items;
}

/** The data file, read page by page into one wiped buffer. */
class PageFile
{
public:
    explicit PageFile(const fs::path& path) : PageFile{fs::OpenFile(path, "rb")} {}

    AutoFile& File() { return m_file; }
    //! The file being read, told from others by its identity.
    const std::optional<compat::FileIdentity>& Identity() const { return m_identity; }

    void SetLayout(uint32_t page_size, uint32_t last_page)
    {
        m_page_size = page_size;
        m_last_page = last_page;
        // Page numbers run from 0 to last_page inclusive, hence one flag more than last_page.
        m_visited.assign(size_t{last_page} + 1, false);
        m_buffer.resize(page_size);
    }

    /** The page's bytes; a page beyond the database's last page is refused
     *  before anything is read. */
    std::span<const std::byte> Read(uint32_t page)
    {
        if (page > m_last_page) throw std::runtime_error("Page number is greater than database last page");
        // Widened before multiplying, since page number times page size can exceed 32 bits: page
        // 70000 of 65536 bytes starts at 4587520000.
        m_file.seek(int64_t{page} * m_page_size, SEEK_SET);
        m_file.read(m_buffer);
        return m_buffer;
    }

    /** Marks a page of the subdatabase's walk as visited; a page named a
     *  second time (by a tree item or an overflow chain) is refused, which
     *  bounds the walk by the number of pages. */
    void Visit(uint32_t page)
    {
        if (page > m_last_page) throw std::runtime_error("Page number is greater than database last page");
        if (m_visited[page]) throw std::runtime_error("BTree page referenced more than once");
        m_visited[page] = true;
    }

private:
    // The identity comes from the open descriptor, not from the path, so it belongs to the very
    // file being read even if the path is later pointed elsewhere. A null handle skips that call
    // and throws in the body.
    explicit PageFile(std::FILE* file)
        : m_identity{file ? compat::IdentityOfDescriptor(fileno(file)) : std::nullopt}, m_file{file}
    {
        if (m_file.IsNull()) throw std::runtime_error("BerkeleyRODatabase: Failed to open database file");
    }

    // Declared before m_file so that it is initialised first, in the order the constructor lists
    // them.
    std::optional<compat::FileIdentity> m_identity;
    AutoFile m_file;
    uint32_t m_page_size{0};
    uint32_t m_last_page{0};
    std::vector<bool> m_visited;
    SerializeData m_buffer;
};

/** The bytes of an overflow chain, appended to `out`. */
void ReadOverflow(PageFile& file, bool other_order, uint32_t first_page, uint32_t total_length,
                  uint64_t max_length, SerializeData& out)
{
    if (total_length > max_length) throw std::runtime_error("Overflow record has an impossible length");
    // Page 0 ends the chain; it is the file's metadata page, so it can't be a link. A first page
    // of 0 appends nothing.
    for (uint32_t page_number = first_page; page_number != 0;) {
        file.Visit(page_number);
        const PageView page{file.Read(page_number), other_order};
        const PageHeader header = ParsePageHeader(page, page_number);
        if (header.type != OVERFLOW_PAGE) throw std::runtime_error("Bad overflow record page type");
        if (PAGE_HEADER_SIZE + header.high_free_offset > page.size()) {
            throw std::runtime_error("Data record position not in page");
        }
        // Requires `out` to be empty at the start, because its whole size counts towards the
        // stated length. With 5000 bytes stated and 4000 gathered, a page may add at most 1000.
        if (out.size() + header.high_free_offset > total_length) {
            throw std::runtime_error("Overflow record data is larger than stated size");
        }
        const auto data = page.Bytes(PAGE_HEADER_SIZE, header.high_free_offset);
        out.insert(out.end(), data.begin(), data.end());
        page_number = header.next_page;
    }
}

// Depth-first walk with an explicit stack, so a deep tree does not use up the call stack. Children
// are pushed in index order and popped last first; the map sorts the records, so this order
// matters only for which value of a repeated key is kept.
void WalkSubdatabase(PageFile& file, bool other_order, uint32_t root, uint8_t root_level,
                     uint64_t max_overflow, BerkeleyROData& records)
{
    std::vector<std::pair<uint32_t, uint8_t>> stack{{root, root_level}};
    while (!stack.empty()) {
        const auto [page_number, expected_level] = stack.back();
        stack.pop_back();
        file.Visit(page_number);
        // Copies of the items' bytes are taken before the next page is read
        // into the shared buffer.
        const PageView page{file.Read(page_number), other_order};
        const PageHeader header = ParsePageHeader(page, page_number);
        if (header.level != expected_level) throw std::runtime_error("BTree page has an unexpected level");
        if (header.type == BTREE_INTERNAL) {
            for (const Item& item : ParseItems(page, header, /*leaf=*/false)) {
                // Each step down must lower the level by one. A child of a level 1 internal page
                // would be expected at level 0, which no tree page can have, so descent ends at
                // the leaves.
                if (!item.deleted) stack.emplace_back(item.page, uint8_t(header.level - 1));
            }
        } else if (header.type == BTREE_LEAF) {
            if (header.level != 1) throw std::runtime_error("BTree Leaf page is not at level 1");
            const std::vector<Item> items = ParseItems(page, header, /*leaf=*/true);
            // Counts deleted items as well, unlike the pairing below, which sees only live ones.
            if (items.size() % 2 != 0) throw std::runtime_error("Records page has odd number of records");
            // Gather the page's data first: overflow chains reuse the buffer.
            std::vector<SerializeData> parts;
            for (const Item& item : items) {
                if (item.deleted) continue;
                if (item.type == KEYDATA) {
                    parts.emplace_back(item.data.begin(), item.data.end());
                } else {
                    // An empty placeholder keeps the overflow item's position, so that keys and
                    // values stay in step until its chain is read.
                    parts.emplace_back();
                }
            }
            size_t part = 0;
            // From here the items' `data` views may show another page's bytes. Only the fields
            // copied into each item are used: deleted, type, page and total_length.
            for (const Item& item : items) {
                if (item.deleted) continue;
                if (item.type == OVERFLOW_DATA) {
                    ReadOverflow(file, other_order, item.page, item.total_length, max_overflow, parts[part]);
                }
                // Advances for every live item, inline ones included, to match how `parts` was
                // filled.
                ++part;
            }
            // Live items alternate key, value; a last key without a value
            // (possible when deletions are uneven) is dropped.
            for (size_t i = 0; i + 1 < parts.size(); i += 2) {
                if (!records.contains(parts[i]))
                    records.emplace(std::move(parts[i]), std::move(parts[i + 1]));
            }
        } else {
            throw std::runtime_error("Unexpected page type");
        }
    }
}

} // namespace

// The identity is stored before any content is checked, so it may be set even when a later check
// throws.
void ReadBerkeleyFile(const fs::path& file_path, BerkeleyROData& records, compat::FileIdentity* identity)
{
    PageFile file{file_path};
    if (identity) {
        if (!file.Identity())
            throw std::runtime_error("BerkeleyRODatabase: Failed to identify database file");
        *identity = *file.Identity();
    }
    AutoFile& raw = file.File();

    SerializeData meta_bytes(META_PAGE_SIZE);
    raw.read(meta_bytes);
    const MetaPage outer = ParseMetaPage(meta_bytes, 0);

    const int64_t size = raw.size();
    // Division drops a partial page at the end: with 4096-byte pages, 40960 and 41000 bytes both
    // count as 10 pages and need last_page 9. Passing this ties last_page to the real file size
    // before SetLayout allocates a flag per page.
    if (uint64_t(size) / outer.page_size != uint64_t{outer.last_page} + 1) {
        throw std::runtime_error("Last page number could not fit in file");
    }
    if (outer.encrypt_algorithm != 0) throw std::runtime_error("BDB builtin encryption is not supported");
    file.SetLayout(outer.page_size, outer.last_page);

    // Every page, reachable or not, must have its log sequence number reset.
    for (uint64_t page = 0; page <= outer.last_page; ++page) {
        std::byte lsn[8];
        raw.seek(int64_t(page * outer.page_size), SEEK_SET);
        raw.read(lsn);
        const PageView view{lsn, outer.other_order};
        // The two halves must be exactly 0 and 1, read in the outer file's byte order.
        if (view.U32(0) != 0 || view.U32(4) != 1) {
            throw std::runtime_error(
                "LSNs are not reset, this database is not completely flushed. Please reopen "
                "then close the database with a version that has BDB support");
        }
    }

    uint32_t sub_meta_page;
    {
        const PageView root{file.Read(outer.root), outer.other_order};
        const PageHeader header = ParsePageHeader(root, outer.root);
        if (header.type != BTREE_LEAF) throw std::runtime_error("Unexpected outer database root page type");
        // One key and one value: the subdatabase's name and the number of its metadata page. This
        // also makes items[0] and items[1] below valid.
        if (header.entries != 2)
            throw std::runtime_error("Unexpected number of entries in outer database root page");
        const std::vector<Item> items = ParseItems(root, header, /*leaf=*/true);
        if (items[0].type != KEYDATA || !std::ranges::equal(items[0].data, SUBDATABASE_NAME)) {
            throw std::runtime_error("Subdatabase has an unexpected name");
        }
        if (items[1].type != KEYDATA || items[1].length != 4) {
            throw std::runtime_error("Subdatabase page number has unexpected length");
        }
        // Always stored big-endian, whatever the file's byte order.
        const auto& b = items[1].data;
        // Bytes 00 00 01 02 give page 258. The number is copied out here because the next read
        // overwrites the buffer that `b` points into.
        sub_meta_page = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    }
    if (sub_meta_page > outer.last_page)
        throw std::runtime_error("Page number is greater than database last page");

    const MetaPage sub = ParseMetaPage(file.Read(sub_meta_page).first(META_PAGE_SIZE), sub_meta_page);
    if (sub.page_size != outer.page_size) throw std::runtime_error("Unexpected page size");
    if (sub.last_page > outer.last_page) {
        throw std::runtime_error("Subdatabase last page is greater than database last page");
    }
    if (sub.encrypt_algorithm != 0) throw std::runtime_error("BDB builtin encryption is not supported");

    // No overflow value can hold more than all pages after page 0 together: last_page 9 with
    // 4096-byte pages allows 36864 bytes. The 64-bit product cannot wrap.
    const uint64_t max_overflow = uint64_t{outer.last_page} * outer.page_size;
    uint8_t root_level;
    {
        // Read without Visit, since the walk marks the root itself and would refuse it as a second
        // reference. The level found here is what the walk counts down from.
        const PageView root{file.Read(sub.root), sub.other_order};
        root_level = ParsePageHeader(root, sub.root).level;
    }
    WalkSubdatabase(file, sub.other_order, sub.root, root_level, max_overflow, records);
}

} // namespace wallet
