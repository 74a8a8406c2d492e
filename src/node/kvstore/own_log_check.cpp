#include <node/kvstore/own_log_check.h>

#include <util/format/tinyformat.h>

#include <leveldb/slice.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The store's log and manifest files are sequences of records in blocks of
// 32 KiB; each fragment of a record has a header: a masked CRC-32C of its
// type and data (4 bytes), the data's length (2) and the type (1).
constexpr size_t BLOCK_SIZE{32768};
constexpr size_t HEADER_SIZE{7};
enum FragmentType : uint8_t { ZERO = 0, FULL = 1, FIRST = 2, MIDDLE = 3, LAST = 4 };
//! A write in a log: its number (8 bytes) and its count of changes (4).
constexpr size_t WRITE_HEADER_SIZE{12};

// The fields of a manifest's version edits that are read here; the other
// fields are skipped by their known layout.
enum EditTag : uint32_t {
    COMPARATOR = 1,
    LOG_NUMBER = 2,
    NEXT_FILE_NUMBER = 3,
    LAST_SEQUENCE = 4,
    COMPACT_POINTER = 5,
    DELETED_FILE = 6,
    NEW_FILE = 7,
    PREV_LOG_NUMBER = 9,
};

const std::array<uint32_t, 256>& Crc32cTable()
{
    static const std::array<uint32_t, 256> table{[] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i{0}; i < 256; ++i) {
            uint32_t c{i};
            for (int k{0}; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            t[i] = c;
        }
        return t;
    }()};
    return table;
}

uint32_t Crc32c(const uint8_t* data, size_t size)
{
    const auto& table{Crc32cTable()};
    uint32_t crc{0xffffffffu};
    for (size_t i{0}; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

//! The stored CRC is rotated and offset, so that a CRC of data holding CRCs
//! does not come out trivially.
uint32_t UnmaskCrc(uint32_t masked)
{
    const uint32_t rotated{masked - 0xa282ead8u};
    return (rotated >> 17) | (rotated << 15);
}

uint64_t LittleEndian(const uint8_t* bytes, size_t size)
{
    uint64_t value{0};
    for (size_t i{size}; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return value;
}

enum class Read { RECORD, END, DAMAGED };

/** The whole records of one log-format file, read a block at a time. A
 *  record cut off at the end of the file (a write that never finished) is
 *  the end, as the store takes it; anything else out of form is damage. */
class RecordReader
{
public:
    explicit RecordReader(std::unique_ptr<leveldb::SequentialFile> file) : m_file{std::move(file)} {}

    Read Next(std::string& record)
    {
        record.clear();
        bool in_fragments{false};
        while (true) {
            if (m_block.size() - m_pos < HEADER_SIZE) {
                // The rest of a block too short for a header is padding.
                if (m_end || !ReadBlock()) return Read::END;
                continue;
            }
            const auto* header{reinterpret_cast<const uint8_t*>(m_block.data() + m_pos)};
            const size_t length{static_cast<size_t>(LittleEndian(header + 4, 2))};
            const uint8_t type{header[6]};
            if (HEADER_SIZE + length > m_block.size() - m_pos) return m_end ? Read::END : Read::DAMAGED;
            if (type == ZERO && length == 0) {
                // Space made ready for records, never written: skipped to
                // the next block.
                if (in_fragments) return Read::DAMAGED;
                m_pos = m_block.size();
                continue;
            }
            if (UnmaskCrc(static_cast<uint32_t>(LittleEndian(header, 4))) != Crc32c(header + 6, 1 + length))
                return Read::DAMAGED;
            const char* data{m_block.data() + m_pos + HEADER_SIZE};
            m_pos += HEADER_SIZE + length;
            switch (type) {
            case FULL:
                if (in_fragments) return Read::DAMAGED;
                record.assign(data, length);
                return Read::RECORD;
            case FIRST:
                if (in_fragments) return Read::DAMAGED;
                record.assign(data, length);
                in_fragments = true;
                break;
            case MIDDLE:
            case LAST:
                if (!in_fragments) return Read::DAMAGED;
                record.append(data, length);
                if (type == LAST) return Read::RECORD;
                break;
            default:
                return Read::DAMAGED;
            }
        }
    }

private:
    bool ReadBlock()
    {
        m_block.resize(BLOCK_SIZE);
        leveldb::Slice got;
        if (!m_file->Read(BLOCK_SIZE, &got, m_block.data()).ok()) {
            m_end = true;
            m_block.clear();
            m_pos = 0;
            return false;
        }
        // The file is read in whole blocks: a shorter one is its last.
        m_block.assign(got.data(), got.size());
        m_pos = 0;
        m_end = got.size() < BLOCK_SIZE;
        return !m_block.empty();
    }

    std::unique_ptr<leveldb::SequentialFile> m_file;
    std::string m_block;
    size_t m_pos{0};
    bool m_end{false};
};

std::optional<RecordReader> OpenRecords(leveldb::Env& env, const std::string& fname,
                                        leveldb::Status* failure = nullptr)
{
    leveldb::SequentialFile* file{nullptr};
    if (leveldb::Status status{env.NewSequentialFile(fname, &file)}; !status.ok()) {
        if (failure) *failure = status;
        return std::nullopt;
    }
    return RecordReader{std::unique_ptr<leveldb::SequentialFile>{file}};
}

bool TakeVarint(leveldb::Slice& in, uint64_t& value)
{
    value = 0;
    for (int shift{0}; shift <= 63 && !in.empty(); shift += 7) {
        const auto byte{static_cast<uint8_t>(in[0])};
        in.remove_prefix(1);
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

bool SkipLengthPrefixed(leveldb::Slice& in)
{
    uint64_t size;
    if (!TakeVarint(in, size) || size > in.size()) return false;
    in.remove_prefix(size);
    return true;
}

//! What the manifest says of the logs to recover.
struct ManifestFacts
{
    uint64_t log_number{0};
    uint64_t prev_log_number{0};
    uint64_t last_sequence{0};
    //! Whether an edit of this manifest names a log.
    bool names_a_log{false};
    //! The last write counted by the first edit naming `log_number`.
    uint64_t named_at{0};
    //! The last write counted by the first edit naming the log named before
    //! `log_number`, when an edit of this manifest named one.
    std::optional<uint64_t> before_named_at;
};

//! Applies one version edit's fields to `facts`; false if it is out of form.
bool ApplyEdit(leveldb::Slice in, ManifestFacts& facts)
{
    const uint64_t named{facts.log_number};
    uint64_t tag, value;
    bool names_log{false};
    while (!in.empty()) {
        if (!TakeVarint(in, tag)) return false;
        switch (tag) {
        case COMPARATOR:
            if (!SkipLengthPrefixed(in)) return false;
            break;
        case LOG_NUMBER:
            if (!TakeVarint(in, facts.log_number)) return false;
            names_log = true;
            break;
        case PREV_LOG_NUMBER:
            if (!TakeVarint(in, facts.prev_log_number)) return false;
            break;
        case NEXT_FILE_NUMBER:
            if (!TakeVarint(in, value)) return false;
            break;
        case LAST_SEQUENCE:
            if (!TakeVarint(in, facts.last_sequence)) return false;
            break;
        case COMPACT_POINTER:
            if (!TakeVarint(in, value) || !SkipLengthPrefixed(in)) return false;
            break;
        case DELETED_FILE:
            if (!TakeVarint(in, value) || !TakeVarint(in, value)) return false;
            break;
        case NEW_FILE:
            if (!TakeVarint(in, value) || !TakeVarint(in, value) || !TakeVarint(in, value) ||
                !SkipLengthPrefixed(in) || !SkipLengthPrefixed(in))
                return false;
            break;
        default:
            return false;
        }
    }
    if (names_log && (!facts.names_a_log || facts.log_number != named)) {
        if (facts.names_a_log) facts.before_named_at = facts.named_at;
        facts.names_a_log = true;
        facts.named_at = facts.last_sequence;
    }
    return true;
}

std::optional<ManifestFacts> ReadManifest(leveldb::Env& env, const std::string& folder)
{
    std::string current;
    if (!leveldb::ReadFileToString(&env, folder + "/CURRENT", &current).ok()) return std::nullopt;
    if (current.empty() || current.back() != '\n' || current.find('/') != std::string::npos)
        return std::nullopt;
    current.pop_back();
    std::optional<RecordReader> records{OpenRecords(env, folder + "/" + current)};
    if (!records) return std::nullopt;
    ManifestFacts facts;
    std::string record;
    while (true) {
        const Read read{records->Next(record)};
        if (read == Read::END) return facts;
        if (read == Read::DAMAGED || !ApplyEdit(record, facts)) return std::nullopt;
    }
}

//! The number of a log's name ("000012.log"), as the store reads it.
std::optional<uint64_t> LogNumberOf(const std::string& name)
{
    constexpr std::string_view suffix{".log"};
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    uint64_t number{0};
    for (size_t i{0}; i < name.size() - suffix.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        const uint64_t digit{static_cast<uint64_t>(name[i] - '0')};
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

//! A write's number and count of changes, from its record.
std::optional<std::pair<uint64_t, uint64_t>> WriteOf(const std::string& record)
{
    if (record.size() < WRITE_HEADER_SIZE) return std::nullopt;
    const auto* bytes{reinterpret_cast<const uint8_t*>(record.data())};
    return std::pair{LittleEndian(bytes, 8), LittleEndian(bytes + 8, 4)};
}

leveldb::Status ForeignLogRefusal(const std::string& fname, const std::string& why)
{
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "'%s' is not a log this database wrote (%s); nothing was read from it. Move it out of the folder and "
        "start again.",
        fname, why));
}

/** A log refused at the name the manifest gives the log of the store's
 *  newest writes: the store's own log there was overwritten, so moving the
 *  file out opens the store without those writes. */
leveldb::Status NamedLogRefusal(const std::string& fname, const std::string& why)
{
    return leveldb::Status::IOError(tinyformat::FormatToString(
        "'%s' is not a log this database wrote (%s); nothing was read from it. It is at the name of this "
        "database's log of its newest writes, which are lost with that log: move the file out of the folder "
        "and start again with -reindex (or -reindex-chainstate if the folder is the chainstate) to rebuild "
        "what is lost.",
        fname, why));
}

} // namespace

leveldb::Status CheckLogsToRecover(leveldb::Env& env, const std::string& folder)
{
    const std::optional<ManifestFacts> manifest{ReadManifest(env, folder)};
    if (!manifest) return leveldb::Status::OK();
    std::vector<std::string> names;
    if (!env.GetChildren(folder, &names).ok()) return leveldb::Status::OK();
    std::vector<std::pair<uint64_t, std::string>> logs;
    for (const std::string& name : names) {
        const std::optional<uint64_t> number{LogNumberOf(name)};
        if (number && (*number >= manifest->log_number || *number == manifest->prev_log_number))
            logs.emplace_back(*number, folder + "/" + name);
    }
    std::sort(logs.begin(), logs.end());

    // The number the write after the last one of the logs before this one
    // takes, once a log before this one holds writes.
    std::optional<uint64_t> next_write;
    for (size_t i{0}; i < logs.size(); ++i) {
        const auto& [number, fname]{logs[i]};
        // A log that cannot be opened as the store's is refused here, as
        // the store's own open of it would be.
        leveldb::Status failure;
        std::optional<RecordReader> records{OpenRecords(env, fname, &failure)};
        if (!records) return failure;
        std::string record;
        Read read{records->Next(record)};
        if (read == Read::END) continue;
        std::optional<std::pair<uint64_t, uint64_t>> write{WriteOf(record)};
        if (read == Read::DAMAGED || !write) return leveldb::Status::OK();
        // The log the manifest names began before the manifest's last edit,
        // which counts the writes made by then (to that log, and maybe to
        // a later one). A later log was made when the writes of the log
        // before it filled the store's memory, and goes on from its last.
        if (number == manifest->log_number) {
            if (write->first > manifest->last_sequence + 1) {
                return NamedLogRefusal(
                    fname, tinyformat::FormatToString(
                               "its writes are numbered from %u, past this database's next write, %u",
                               write->first, manifest->last_sequence + 1));
            }
            // The store opens a new manifest with an edit naming a new log
            // and counting every write made before it; the log's writes go
            // on from there. A log made while the store runs is made once
            // the log named before it has been named by an edit (its first
            // one counting the writes made by then), so its writes began
            // after those. Later edits naming the log before are no bound:
            // one may count writes already made to the new log.
            if (!manifest->before_named_at && write->first != manifest->named_at + 1) {
                return NamedLogRefusal(
                    fname, tinyformat::FormatToString("its writes are numbered from %u, where this "
                                                      "database's next write is %u",
                                                      write->first, manifest->named_at + 1));
            }
            if (manifest->before_named_at && write->first <= *manifest->before_named_at) {
                return NamedLogRefusal(
                    fname, tinyformat::FormatToString("its writes are numbered from %u, where this "
                                                      "database's writes began after %u",
                                                      write->first, *manifest->before_named_at));
            }
        } else if (!next_write) {
            return ForeignLogRefusal(fname,
                                     tinyformat::FormatToString("its writes are numbered from %u, but no "
                                                                "log of this database before it holds "
                                                                "writes it could go on from",
                                                                write->first));
        } else if (write->first != *next_write) {
            return ForeignLogRefusal(fname,
                                     tinyformat::FormatToString("its writes are numbered from %u, where "
                                                                "this database's next write is %u",
                                                                write->first, *next_write));
        }
        // The last log's other writes are the store's to read.
        if (i + 1 == logs.size()) break;
        while (true) {
            next_write = write->first + write->second;
            read = records->Next(record);
            if (read == Read::END) break;
            write = WriteOf(record);
            if (read == Read::DAMAGED || !write) return leveldb::Status::OK();
        }
    }
    return leveldb::Status::OK();
}
