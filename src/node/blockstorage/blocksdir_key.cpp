#include <node/blockstorage/blocksdir_key.h>

#include <common/chainparams/chainparams.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ios>
#include <stdexcept>
#include <string>
#include <system_error>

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
        const std::string name{fs::PathToUtf8(entry.path().filename())};
        if (entry.is_regular_file() && name.starts_with(key_temp_prefix)) continue;
        if (!entry.is_regular_file() || name.empty() || name[0] != '.') return false;
    }
    return true;
}

//! The key file appears whole or not at all: a crash while it was written
//! must not leave an empty file that no later start can read.
void StoreKey(const fs::path& path, const std::array<std::byte, Obfuscation::KEY_SIZE>& key)
{
    const std::string bytes{reinterpret_cast<const char*>(key.data()), key.size()};
    if (!WriteWholeFile(path, bytes)) {
        throw std::runtime_error(tinyformat::FormatToString("Error writing XOR key file %s: %s",
                                                            fs::PathToUtf8(path), SystemErrorText(errno)));
    }
}

//! Reads the stored key. A file that cannot be opened or holds too few
//! bytes ends the start with the reader's own text, followed by the file
//! and the cause: the reader's text alone names neither.
void ReadKey(const fs::path& path, std::array<std::byte, Obfuscation::KEY_SIZE>& key)
{
    // Only a regular file is read: the open never waits on a pipe there.
    // Anything else (a folder, a pipe, a device, a socket) is no key file
    // at all: the refusal names what it is and the way out, not a read.
    bool not_regular{false};
    std::FILE* handle{OpenRegularFileToRead(path, not_regular)};
    if (not_regular) {
        throw std::runtime_error(tinyformat::FormatToString(
            "XOR key file %s is %s, not a regular file; put the node's key file there.", fs::PathToUtf8(path),
            compat::NotRegularKindAt(fs::PathToUtf8(path)).value_or("no longer a regular file")));
    }
    AutoFile file{handle};
    const int open_error{errno};
    try {
        file.read(key);
    } catch (const std::ios_base::failure& e) {
        const int read_error{errno};
        std::string cause;
        if (file.IsNull()) {
            cause = SystemErrorText(open_error);
        } else if (file.feof()) {
            cause = tinyformat::FormatToString("it holds fewer than the %u bytes of a key; put back the "
                                               "xor.dat the block files there were written with",
                                               key.size());
        } else {
            cause = SystemErrorText(read_error);
        }
        // Still the stream's failure, its own text first; the stream adds
        // its category's text to the end again.
        std::string text{e.what()};
        const std::string category{": " + std::make_error_code(std::io_errc::stream).message()};
        if (text.ends_with(category)) text.resize(text.size() - category.size());
        throw std::ios_base::failure(
            tinyformat::FormatToString("%s (XOR key file %s: %s)", text, fs::PathToUtf8(path), cause));
    }
}

//! The first block file of a blocks directory.
constexpr const char* FIRST_BLOCK_FILE_NAME{"blk00000.dat"};

/** Whether `key` reads the first block file of `dir` as the network's
 *  (`magic` at its start): true too when there is no such file or nothing
 *  was written at its start yet (zeros once read), and when it cannot be
 *  read (the block files' own reads tell that). */
bool KeyReadsFirstBlock(const fs::path& dir, const Obfuscation& key, const MessageStartChars& magic)
{
    bool not_regular{false};
    AutoFile file{OpenRegularFileToRead(dir / FIRST_BLOCK_FILE_NAME, not_regular)};
    if (file.IsNull()) return true;
    std::array<std::byte, 4> start{};
    try {
        file.read(start);
    } catch (const std::ios_base::failure&) {
        return true;
    }
    key.Apply(start, 0);
    if (std::all_of(start.begin(), start.end(), [](std::byte b) { return b == std::byte{0}; })) return true;
    return std::equal(start.begin(), start.end(), magic.begin(), magic.end(),
                      [](std::byte b, uint8_t m) { return std::to_integer<uint8_t>(b) == m; });
}

//! The refusal of block files that their key (or the zeros of a missing
//! key file) does not read: -reindex would read nothing of them and start
//! the chain again, so the way out is the key file they were written with.
[[noreturn]] void ThrowKeyMismatch(const fs::path& dir, const fs::path& path)
{
    throw std::runtime_error(tinyformat::FormatToString(
        "The block files in '%s' do not match their key file '%s' (it is missing or holds another key, as "
        "after copying blocks from another node). Put back the xor.dat these block files were written with; "
        "-reindex would not recover them.",
        fs::PathToUtf8(dir), fs::PathToUtf8(path)));
}

} // namespace

Obfuscation InitBlocksdirXorKey(const BlockManagerOpts& opts)
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key{};
    if (opts.xor_blocks && IsFreshBlocksDir(opts.blocks_path)) FastRandomContext{}.FillBytes(key);

    const fs::path path{opts.blocks_path / KEY_FILE_NAME};
    const MessageStartChars& magic{opts.chainparams.MessageStart()};
    if (fs::exists(path)) {
        ReadKey(path, key);
        if (!KeyReadsFirstBlock(opts.blocks_path, Obfuscation{key}, magic))
            ThrowKeyMismatch(opts.blocks_path, path);
    } else {
        // Block files without a key file were written without obfuscation,
        // or their key file was lost: only the first is stored as zeros.
        if (!KeyReadsFirstBlock(opts.blocks_path, Obfuscation{key}, magic))
            ThrowKeyMismatch(opts.blocks_path, path);
        StoreKey(path, key);
    }

    const Obfuscation obfuscation{key};
    const std::string hex{BytesToHex(key)};
    if (!opts.xor_blocks && obfuscation) {
        throw std::runtime_error(
            tinyformat::FormatToString("The blocksdir XOR-key can not be disabled when a random key was "
                                       "already stored! Stored key: '%s', stored "
                                       "path: '%s'.",
                                       hex, fs::PathToUtf8(path)));
    }
    LogAtInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n",
              fs::PathToUtf8(opts.blocks_path), hex);
    return obfuscation;
}

} // namespace node
