// Block records: message start, payload size, the block with witness data.
#include <node/blockstorage/blockmanager.h>

#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <common/pow/signet.h>
#include <consensus/primitives/transaction_params.h>
#include <crypto/bytes/common.h>
#include <crypto/bytes/hex_base.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <util/base/syserror.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace node {

namespace {
//! Appends to a byte buffer from a start offset, growing it as needed; the
//! buffer keeps its size between records, so steady use allocates nothing.
class RecordWriter
{
public:
    RecordWriter(std::vector<std::byte>& buf, size_t start) : m_buf{buf}, m_pos{start}
    {
        if (m_buf.size() < start) m_buf.resize(start);
    }
    void write(std::span<const std::byte> src)
    {
        if (m_buf.size() - m_pos < src.size()) m_buf.resize(std::max(m_buf.size() * 2, m_pos + src.size()));
        std::memcpy(m_buf.data() + m_pos, src.data(), src.size());
        m_pos += src.size();
    }
    template<typename T> RecordWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    //! Everything from the buffer's start to the last byte written.
    std::span<std::byte> Written() { return std::span{m_buf}.first(m_pos); }

private:
    std::vector<std::byte>& m_buf;
    size_t m_pos;
};
} // namespace

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_blk_files.Open(pos, read_only), m_blocks_key};
}

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_rev_files.Open(pos, read_only), m_blocks_key};
}

fs::path BlockManager::BlockFilePathFor(const FlatFilePos& pos) const { return m_blk_files.PathFor(pos); }

bool BlockManager::BlockFileExists(const FlatFilePos& pos) const { return m_blk_files.Exists(pos); }

std::string BlockManager::UnreadableBlockFileCause(const FlatFilePos& pos) const
{
    return m_blk_files.UnreadableCause(pos);
}

FlatFilePos BlockManager::WriteBlock(const CBlock& block, int height, std::string* failure)
{
    // The record is built once in a buffer that keeps its capacity (header
    // room first, then the block) and handed to the file in one obfuscating
    // write: one pass over the block instead of a size count and a copy.
    RecordWriter writer{m_record_buffer, BLOCK_RECORD_HEADER_SIZE};
    writer << TX_FORM_WITNESS(block);
    const std::span<std::byte> record{writer.Written()};
    const uint32_t size{static_cast<uint32_t>(record.size() - BLOCK_RECORD_HEADER_SIZE)};
    FlatFilePos pos{
        FindNextBlockPos(size + BLOCK_RECORD_HEADER_SIZE, static_cast<unsigned int>(height), block.nTime)};
    if (pos.IsNull()) {
        LogAtError("FindNextBlockPos failed for %s while writing block", pos.Describe());
        return FlatFilePos{};
    }
    std::string cannot_open;
    AutoFile file{m_blk_files.Open(pos, /*read_only=*/false, &cannot_open), m_blocks_key};
    if (file.IsNull()) {
        LogAtError("OpenBlockFile failed for %s while writing block", pos.Describe());
        // The file and why it was not written, so that the user can act on it.
        const bilingual_str message{
            tinyformat::FormatBilingual(TranslatableFormat{"Failed to write block: %s"}, cannot_open)};
        if (failure) *failure = message.untranslated;
        m_opts.notifications.fatalErrorRaised(message);
        return FlatFilePos{};
    }
    const MessageStartChars& magic{m_opts.chainparams.MessageStart()};
    std::memcpy(record.data(), magic.data(), magic.size());
    WriteLE32(reinterpret_cast<unsigned char*>(record.data()) + magic.size(), size);
    pos.nPos += BLOCK_RECORD_HEADER_SIZE;
    file.write_buffer(record);
    if (file.Close() != 0) {
        LogAtError("Failed to close block file %s: %s", pos.Describe(), SystemErrorText(errno));
        const bilingual_str message{
            BilingualFromLiteral(TranslatableLiteral{"Failed to close file when writing block."})};
        if (failure) *failure = message.untranslated;
        m_opts.notifications.fatalErrorRaised(message);
        return FlatFilePos{};
    }
    m_unsynced_blk_files.insert(pos.nFile);
    return pos;
}

namespace {

//! A payload buffer left uninitialised: it is filled by the read at once.
class PayloadBytes
{
public:
    explicit PayloadBytes(size_t size) : m_data{std::make_unique_for_overwrite<std::byte[]>(size)}, m_size{size}
    {}
    std::span<std::byte> Span() const { return {m_data.get(), m_size}; }

private:
    std::unique_ptr<std::byte[]> m_data;
    size_t m_size;
};

std::span<std::byte> WritableBytes(std::vector<std::byte>& bytes) { return bytes; }
std::span<std::byte> WritableBytes(PayloadBytes& bytes) { return bytes.Span(); }

/** The steps of a raw read (see ReadRawBlock) into a buffer of the chosen
 *  kind, made for the payload length once the header has been checked. */
template<typename Buffer>
util::Expected<Buffer, ReadRawError> ReadPayload(const BlockManager& blockman, const MessageStartChars& expected,
                                                 const FlatFilePos& pos,
                                                 std::optional<std::pair<uint64_t, uint64_t>> part)
{
    if (pos.nPos < BLOCK_RECORD_HEADER_SIZE) {
        LogAtError("Failed for %s while reading raw block storage header", pos.Describe());
        return util::Unexpected{ReadRawError::IoError};
    }
    AutoFile file{
        blockman.OpenBlockFile(FlatFilePos{pos.nFile, pos.nPos - BLOCK_RECORD_HEADER_SIZE}, /*read_only=*/true)};
    if (file.IsNull()) {
        LogAtError("OpenBlockFile failed for %s while reading raw block", pos.Describe());
        return util::Unexpected{ReadRawError::IoError};
    }
    try {
        MessageStartChars magic;
        uint32_t size;
        file >> magic >> size;
        if (magic != expected) {
            LogAtError("Block magic mismatch for %s: %s versus expected %s while reading raw block",
                       pos.Describe(), BytesToHex(magic), BytesToHex(expected));
            return util::Unexpected{ReadRawError::IoError};
        }
        if (size > MAX_BLOCK_RECORD_SIZE) {
            LogAtError(
                "Block data is larger than maximum deserialization size for %s: %s versus %s while reading "
                "raw block",
                pos.Describe(), size, MAX_BLOCK_RECORD_SIZE);
            return util::Unexpected{ReadRawError::IoError};
        }
        uint64_t length{size};
        if (part) {
            const auto [offset, part_length]{*part};
            uint64_t end;
            if (part_length == 0 || __builtin_add_overflow(offset, part_length, &end) || end > size) {
                return util::Unexpected{ReadRawError::BadPartRange};
            }
            file.seek(static_cast<int64_t>(offset), SEEK_CUR);
            length = part_length;
        }
        Buffer data(static_cast<size_t>(length));
        file.read(WritableBytes(data));
        return data;
    } catch (const std::exception& e) {
        LogAtError("Read from block file failed: %s for %s while reading raw block", e.what(),
                   pos.Describe());
        return util::Unexpected{ReadRawError::IoError};
    }
}

} // namespace

BlockManager::ReadRawBlockResult
BlockManager::ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<uint64_t, uint64_t>> part) const
{
    return ReadPayload<std::vector<std::byte>>(*this, m_opts.chainparams.MessageStart(), pos, part);
}

bool BlockManager::ReadBlock(CBlock& block, const FlatFilePos& pos,
                             const std::optional<uint256>& expected_hash) const
{
    // The raw bytes are read before the old contents are freed: no large
    // allocation then meets a heap full of the old transactions' freed
    // pieces (which the allocator would first merge). The payload is only
    // decoded, never handed out, so its buffer is not cleared before the
    // file's bytes overwrite it.
    const auto raw{ReadPayload<PayloadBytes>(*this, m_opts.chainparams.MessageStart(), pos, std::nullopt)};
    // The block is reset but for its transaction list, which the decoding
    // replaces place by place: each old transaction is freed just before
    // its place is read, so the new one reuses its pieces at once.
    std::vector<CTransactionRef> old_vtx{std::move(block.vtx)};
    block = CBlock{};
    block.vtx = std::move(old_vtx);
    if (!raw) {
        block.vtx.clear();
        return false;
    }
    try {
        SpanReader reader{std::span<const std::byte>{raw->Span()}};
        reader >> TX_FORM_WITNESS(block);
    } catch (const std::exception& e) {
        // A payload that ends inside the header throws before the list is
        // reached: the old transactions go here.
        block.vtx.clear();
        LogAtError("Deserialize or I/O error - %s at %s while reading block", e.what(), pos.Describe());
        return false;
    }
    const uint256 hash{block.GetHash()};
    const Consensus::Params& consensus{GetConsensus()};
    if (!CheckProofOfWorkOrGenesis(hash, block.nBits, consensus)) {
        LogAtError("Errors in block header at %s while reading block", pos.Describe());
        return false;
    }
    if (consensus.is_signet && !CheckSignetBlockSolution(block, consensus)) {
        LogAtError("Errors in block solution at %s while reading block", pos.Describe());
        return false;
    }
    if (expected_hash && hash != *expected_hash) {
        LogAtError("GetHash() doesn't match index at %s while reading block (%s != %s)", pos.Describe(),
                   hash.ToReversedHex(), expected_hash->ToReversedHex());
        return false;
    }
    return true;
}

bool BlockManager::ReadBlock(CBlock& block, const CBlockIndex& index) const
{
    FlatFilePos pos;
    {
        MainLock lock{cs_main};
        if (index.nStatus & BLOCK_HAVE_DATA) pos = FlatFilePos{index.nFile, index.nDataPos};
    }
    return ReadBlock(block, pos, index.GetBlockHash());
}

} // namespace node
