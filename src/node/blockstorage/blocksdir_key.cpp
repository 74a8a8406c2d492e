#include <node/blockstorage/blocksdir_key.h>

#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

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
            cause = tinyformat::FormatToString("it holds fewer than the %u bytes of a key", key.size());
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

} // namespace

Obfuscation InitBlocksdirXorKey(const BlockManagerOpts& opts)
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key{};
    if (opts.xor_blocks && IsFreshBlocksDir(opts.blocks_path)) FastRandomContext{}.FillBytes(key);

    const fs::path path{opts.blocks_path / KEY_FILE_NAME};
    if (fs::exists(path)) {
        ReadKey(path, key);
    } else {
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
