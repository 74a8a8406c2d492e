#include <node/blockstorage/blocksdir_key.h>

#include <common/chainparams/chainparams.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/common.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kvstore/held_store.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ios>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace node {
namespace {

constexpr const char* KEY_FILE_NAME{"xor.dat"};

//! Only dot-files (a lock file, for example) may be present in a blocks
//! directory that has never held data, besides what an interrupted first
//! write of the key file left behind.
bool IsFreshBlocksDir(const fs::path& dir)
{
    const std::string key_temp_prefix{std::string{KEY_FILE_NAME} + ".tmp"};
    for (const auto& entry : fs::directory_iterator{dir}) {
        // An entry whose name is not text is someone else's, like any other.
        const std::string name{fs::PathText(entry.path().filename()).value_or("")};
        if (entry.is_regular_file() && name.starts_with(key_temp_prefix)) continue;
        if (!entry.is_regular_file() || name.empty() || name[0] != '.') return false;
    }
    return true;
}

//! The key file appears whole or not at all: a crash while it was written
//! must not leave an empty file that no later start can read.
void StoreKey(const fs::path& path, const fs::path& shown,
              const std::array<std::byte, Obfuscation::KEY_SIZE>& key)
{
    const std::string bytes{reinterpret_cast<const char*>(key.data()), key.size()};
    if (!WriteWholeFile(path, bytes)) {
        throw std::runtime_error(tinyformat::FormatToString("Error writing XOR key file %s: %s",
                                                            fs::PathToUtf8(shown), SystemErrorText(errno)));
    }
}

//! Reads the stored key. A file that cannot be opened ends the start with
//! the reader's own text, followed by the file and the cause: the reader's
//! text alone names neither. A file that holds too few bytes is no key: the
//! refusal says so and names the way out. The file is read at `path` and
//! named `shown` in every text.
void ReadKey(const fs::path& path, const fs::path& shown, std::array<std::byte, Obfuscation::KEY_SIZE>& key)
{
    // Only a regular file is read: the open never waits on a pipe there.
    // Anything else (a folder, a pipe, a device, a socket) is no key file
    // at all: the refusal names what it is and the way out, not a read.
    bool not_regular{false};
    std::FILE* handle{OpenRegularFileToRead(path, not_regular)};
    if (not_regular) {
        throw std::runtime_error(tinyformat::FormatToString(
            "XOR key file %s is %s, not a regular file; put the node's key file there.",
            fs::PathToUtf8(shown),
            compat::NotRegularKindAt(fs::PathToUtf8(path)).value_or("no longer a regular file")));
    }
    AutoFile file{handle};
    const int open_error{errno};
    try {
        file.read(key);
    } catch (const std::ios_base::failure& e) {
        const int read_error{errno};
        if (!file.IsNull() && file.feof()) {
            throw std::runtime_error(tinyformat::FormatToString(
                "The key file '%s' holds fewer than the %u bytes of a key; put back the xor.dat these block "
                "files were written with.",
                fs::PathToUtf8(shown), key.size()));
        }
        const std::string cause{SystemErrorText(file.IsNull() ? open_error : read_error)};
        // Still the stream's failure, its own text first; the stream adds
        // its category's text to the end again.
        std::string text{e.what()};
        const std::string category{": " + std::make_error_code(std::io_errc::stream).message()};
        if (text.ends_with(category)) text.resize(text.size() - category.size());
        throw std::ios_base::failure(
            tinyformat::FormatToString("%s (XOR key file %s: %s)", text, fs::PathToUtf8(shown), cause));
    }
}

//! The number of the block file named `name` ("blk" and at least five
//! digits, ".dat"); none for any other name.
std::optional<uint32_t> BlockFileNumber(const std::string& name)
{
    constexpr std::string_view prefix{"blk"};
    constexpr std::string_view suffix{".dat"};
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    const std::string digits{name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())};
    if (digits.size() < 5 || digits.size() > 9) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::stoul(digits));
}

//! The first block file that `dir` still holds: the lowest number present.
//! Once the oldest files were pruned away that is no longer blk00000.dat.
//! None when it holds no block file.
std::optional<fs::path> FirstBlockFile(const fs::path& dir)
{
    std::optional<std::pair<uint32_t, fs::path>> first;
    for (const auto& entry : fs::directory_iterator{dir}) {
        const std::optional<std::string> name{fs::PathText(entry.path().filename())};
        if (!name) continue;
        const std::optional<uint32_t> number{BlockFileNumber(*name)};
        if (number && (!first || *number < first->first)) first.emplace(*number, entry.path());
    }
    if (!first) return std::nullopt;
    return first->second;
}

/** Whether `key` reads the first block file that `dir` holds (FirstBlockFile)
 *  as the network's: the header of its first record, the network's `magic`
 *  and a length no greater than a record can have (a key right in its first
 *  bytes only reads the magic, not the length). True too when there is no
 *  block file or nothing was written at its start yet (zeros once read), and
 *  when it cannot be read (the block files' own reads tell that); a file
 *  too short for the length is judged by its magic. */
bool KeyReadsFirstBlock(const fs::path& dir, const Obfuscation& key, const MessageStartChars& magic)
{
    const std::optional<fs::path> first{FirstBlockFile(dir)};
    if (!first) return true;
    bool not_regular{false};
    AutoFile file{OpenRegularFileToRead(*first, not_regular)};
    if (file.IsNull()) return true;
    std::array<std::byte, BLOCK_RECORD_HEADER_SIZE> header{};
    const std::span<std::byte> start{std::span{header}.first(magic.size())};
    const std::span<std::byte> length{std::span{header}.subspan(magic.size())};
    try {
        file.read(start);
    } catch (const std::ios_base::failure&) {
        return true;
    }
    bool has_length{true};
    try {
        file.read(length);
    } catch (const std::ios_base::failure&) {
        has_length = false;
    }
    // A block file's key applies from its own start, whatever its number.
    key.Apply(header, 0);
    const auto zero{[](std::byte b) { return b == std::byte{0}; }};
    if (std::all_of(start.begin(), start.end(), zero) &&
        (!has_length || std::all_of(length.begin(), length.end(), zero)))
        return true;
    if (!std::equal(start.begin(), start.end(), magic.begin(), magic.end(),
                    [](std::byte b, uint8_t m) { return std::to_integer<uint8_t>(b) == m; })) {
        return false;
    }
    if (!has_length) return true;
    const uint32_t size{ReadLE32(reinterpret_cast<const unsigned char*>(length.data()))};
    return size > 0 && size <= MAX_BLOCK_RECORD_SIZE;
}

//! The refusal of block files that their key (or the zeros of a missing
//! key file) does not read: -reindex would read nothing of them and start
//! the chain again, so the way out is the key file they were written with.
//! The file judged is named: it may be the one put there (another node's
//! file moved in), not the key.
[[noreturn]] void ThrowKeyMismatch(const fs::path& dir, const fs::path& path, const fs::path& first)
{
    const std::string name{fs::PathToUtf8(first.filename())};
    throw std::runtime_error(tinyformat::FormatToString(
        "The block files in '%s' do not match their key file '%s' (it is missing or holds another key, as "
        "after copying blocks from another node); -reindex would not recover them. The file judged is '%s', "
        "the first block file there: if it is another node's (moved in), move it (and its undo file) out of "
        "the folder, and keep this key file; else put back the xor.dat these block files were written with, "
        "keeping a copy of the one there now.",
        fs::PathToUtf8(dir), fs::PathToUtf8(path), name));
}

} // namespace

Obfuscation InitBlocksdirXorKey(const BlockManagerOpts& opts)
{
    // The key file is looked at, read, judged against the block files and
    // written in the blocks folder this process locked, as the block files
    // are reached: a folder put under its name since (another node's) must
    // give neither its key nor its block files to this node.
    const HeldFolderPlace place{opts.blocks_path};
    const fs::path& dir{place.Through()};
    const fs::path shown_dir{place.CurrentPath()};
    const fs::path shown{shown_dir / KEY_FILE_NAME};

    std::array<std::byte, Obfuscation::KEY_SIZE> key{};
    if (opts.xor_blocks && IsFreshBlocksDir(dir)) FastRandomContext{}.FillBytes(key);

    const fs::path path{dir / KEY_FILE_NAME};
    const MessageStartChars& magic{opts.chainparams.MessageStart()};
    if (fs::exists(path)) {
        ReadKey(path, shown, key);
        if (!KeyReadsFirstBlock(dir, Obfuscation{key}, magic))
            ThrowKeyMismatch(shown_dir, shown, FirstBlockFile(dir).value_or(fs::path{}));
    } else {
        // Block files without a key file were written without obfuscation,
        // or their key file was lost: zeros are stored only when they read
        // the first block file there, so a lost key is never replaced by
        // zeros.
        if (!KeyReadsFirstBlock(dir, Obfuscation{key}, magic))
            ThrowKeyMismatch(shown_dir, shown, FirstBlockFile(dir).value_or(fs::path{}));
        StoreKey(path, shown, key);
    }

    const Obfuscation obfuscation{key};
    const std::string hex{BytesToHex(key)};
    if (!opts.xor_blocks && obfuscation) {
        throw std::runtime_error(
            tinyformat::FormatToString("The blocksdir XOR-key can not be disabled when a random key was "
                                       "already stored! Stored key: '%s', stored "
                                       "path: '%s'.",
                                       hex, fs::PathToUtf8(shown)));
    }
    LogAtInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", fs::PathToUtf8(shown_dir), hex);
    return obfuscation;
}

} // namespace node
