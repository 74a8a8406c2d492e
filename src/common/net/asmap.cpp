#include <common/net/asmap.h>

#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>
#include <util/base/check.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <array>
#include <bit>
#include <ios>
#include <system_error>
#include <utility>

namespace {

enum class Instruction : uint32_t { RETURN = 0, JUMP = 1, MATCH = 2, DEFAULT = 3 };

// Class widths of the four kinds of number in the stream.
constexpr uint8_t TYPE_BIT_SIZES[]{0, 0, 1};
constexpr uint8_t ASN_BIT_SIZES[]{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr uint8_t MATCH_BIT_SIZES[]{1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint8_t JUMP_BIT_SIZES[]{5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

/** Stream bits: byte 0 first, each byte from its least significant bit. */
bool StreamBit(std::span<const std::byte> data, uint64_t pos)
{
    return (std::to_integer<uint8_t>(data[pos / 8]) >> (pos % 8)) & 1;
}

/** Address bits: byte 0 first, each byte from its most significant bit. */
bool AddressBit(std::span<const std::byte> ip, uint32_t pos)
{
    return (std::to_integer<uint8_t>(ip[pos / 8]) >> (7 - pos % 8)) & 1;
}

Instruction DecodeType(uint64_t& pos, std::span<const std::byte> data)
{
    return static_cast<Instruction>(DecodeAsmapBits(pos, data, 0, TYPE_BIT_SIZES));
}

uint32_t DecodeASN(uint64_t& pos, std::span<const std::byte> data)
{
    return DecodeAsmapBits(pos, data, 1, ASN_BIT_SIZES);
}

uint32_t DecodeMatch(uint64_t& pos, std::span<const std::byte> data)
{
    return DecodeAsmapBits(pos, data, 2, MATCH_BIT_SIZES);
}

uint32_t DecodeJump(uint64_t& pos, std::span<const std::byte> data)
{
    return DecodeAsmapBits(pos, data, 17, JUMP_BIT_SIZES);
}

/** The number of address bits a match pattern tests: below its marker bit. */
uint32_t MatchLength(uint32_t pattern) { return static_cast<uint32_t>(std::bit_width(pattern)) - 1; }

} // namespace

uint32_t DecodeAsmapBits(uint64_t& pos, std::span<const std::byte> data, uint8_t minval,
                         std::span<const uint8_t> bit_sizes)
{
    if (bit_sizes.empty()) return INVALID_ASMAP_VALUE;
    const uint64_t endpos = uint64_t{data.size()} * 8;
    uint32_t value = minval;
    for (size_t i = 0; i < bit_sizes.size(); ++i) {
        const uint8_t width = bit_sizes[i];
        if (i + 1 < bit_sizes.size()) {
            if (pos >= endpos) return INVALID_ASMAP_VALUE;
            if (StreamBit(data, pos++)) {
                value += uint32_t{1} << width;
                continue;
            }
        }
        for (uint8_t b = 0; b < width; ++b) {
            if (pos >= endpos) return INVALID_ASMAP_VALUE;
            if (StreamBit(data, pos++)) value += uint32_t{1} << (width - 1 - b);
        }
        return value;
    }
    return INVALID_ASMAP_VALUE; // not reached: the last class always returns
}

uint32_t InterpretAsmap(std::span<const std::byte> asmap, std::span<const std::byte> ip)
{
    uint64_t pos = 0;
    const uint64_t endpos = uint64_t{asmap.size()} * 8;
    uint32_t ip_pos = 0;
    const uint32_t ip_end = static_cast<uint32_t>(ip.size() * 8);
    uint32_t default_asn = 0;
    while (pos < endpos) {
        const Instruction opcode = DecodeType(pos, asmap);
        if (opcode == Instruction::RETURN) {
            const uint32_t asn = DecodeASN(pos, asmap);
            if (asn == INVALID_ASMAP_VALUE) break;
            return asn;
        } else if (opcode == Instruction::JUMP) {
            const uint32_t jump = DecodeJump(pos, asmap);
            if (jump == INVALID_ASMAP_VALUE || ip_pos == ip_end || jump >= endpos - pos) break;
            if (AddressBit(ip, ip_pos++)) pos += jump;
        } else if (opcode == Instruction::MATCH) {
            const uint32_t pattern = DecodeMatch(pos, asmap);
            if (pattern == INVALID_ASMAP_VALUE) break;
            const uint32_t length = MatchLength(pattern);
            if (ip_end - ip_pos < length) break;
            for (uint32_t bit = 0; bit < length; ++bit) {
                if (AddressBit(ip, ip_pos++) != ((pattern >> (length - 1 - bit)) & 1)) return default_asn;
            }
        } else if (opcode == Instruction::DEFAULT) {
            default_asn = DecodeASN(pos, asmap);
            if (default_asn == INVALID_ASMAP_VALUE) break;
        } else {
            break;
        }
    }
    // A checked map ends every lookup of a 128-bit address in a return.
    Assert(false);
    return 0;
}

bool CheckAsmapStructure(std::span<const std::byte> asmap, int bits)
{
    const uint64_t endpos = uint64_t{asmap.size()} * 8;
    if (endpos == 0) return false;
    uint64_t pos = 0;
    // Pending jump targets, innermost last, with the address bits left there.
    std::vector<std::pair<uint64_t, int>> jumps;
    jumps.reserve(static_cast<size_t>(std::max(bits, 0)));
    Instruction prevop = Instruction::JUMP;
    bool had_incomplete_match = false;
    while (pos != endpos) {
        // Code must not run into the target of a pending jump.
        if (!jumps.empty() && pos >= jumps.back().first) return false;
        const uint32_t type = DecodeAsmapBits(pos, asmap, 0, TYPE_BIT_SIZES);
        if (type == static_cast<uint32_t>(Instruction::RETURN)) {
            // A default right before a return could be that return alone.
            if (prevop == Instruction::DEFAULT) return false;
            if (DecodeASN(pos, asmap) == INVALID_ASMAP_VALUE) return false;
            if (jumps.empty()) {
                // The end of the program: only zero padding to the byte may follow.
                if (endpos - pos > 7) return false;
                while (pos != endpos) {
                    if (StreamBit(asmap, pos++)) return false;
                }
                return true;
            }
            // Otherwise the next code must be the target of the innermost jump.
            if (pos != jumps.back().first) return false;
            bits = jumps.back().second;
            jumps.pop_back();
            prevop = Instruction::JUMP;
        } else if (type == static_cast<uint32_t>(Instruction::JUMP)) {
            const uint32_t jump = DecodeJump(pos, asmap);
            if (jump == INVALID_ASMAP_VALUE || jump > endpos - pos) return false;
            if (bits == 0) return false;
            --bits;
            const uint64_t target = pos + jump;
            // Jumps nest: a later one must land before every pending target.
            if (!jumps.empty() && target >= jumps.back().first) return false;
            jumps.emplace_back(target, bits);
            prevop = Instruction::JUMP;
        } else if (type == static_cast<uint32_t>(Instruction::MATCH)) {
            const uint32_t pattern = DecodeMatch(pos, asmap);
            if (pattern == INVALID_ASMAP_VALUE) return false;
            const int length = static_cast<int>(MatchLength(pattern));
            // In a run of matches at most one may test fewer than 8 bits.
            if (prevop != Instruction::MATCH) had_incomplete_match = false;
            if (length < 8 && had_incomplete_match) return false;
            had_incomplete_match = length < 8;
            if (bits < length) return false;
            bits -= length;
            prevop = Instruction::MATCH;
        } else if (type == static_cast<uint32_t>(Instruction::DEFAULT)) {
            if (prevop == Instruction::DEFAULT) return false;
            if (DecodeASN(pos, asmap) == INVALID_ASMAP_VALUE) return false;
            prevop = Instruction::DEFAULT;
        } else {
            return false;
        }
    }
    // The stream ended without a final return.
    return false;
}

bool CheckStandardAsmap(std::span<const std::byte> asmap)
{
    if (!CheckAsmapStructure(asmap, 128)) {
        LogAtWarning("Sanity check of asmap data failed\n");
        return false;
    }
    return true;
}

std::vector<std::byte> DecodeAsmap(const std::filesystem::path& path, bool* not_regular)
{
    // Only a regular file is read: the open never waits on a pipe there.
    bool refused_kind{false};
    AutoFile file{OpenRegularFileToRead(path, refused_kind)};
    if (refused_kind) {
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) {
            LogAtWarning("Failed to read asmap file %s: it is a directory, not a file", fs::PathToUtf8(path));
            return {};
        }
        if (not_regular) *not_regular = true;
        LogAtWarning("Asmap file %s is %s, not a regular file", fs::PathToUtf8(path),
                     compat::NotRegularKindAt(fs::PathToUtf8(path)).value_or("no longer a regular file"));
        return {};
    }
    if (not_regular) *not_regular = false;
    if (file.IsNull()) {
        LogAtWarning("Failed to open asmap file from disk");
        return {};
    }
    std::vector<std::byte> bytes;
    try {
        const int64_t size = file.size();
        LogAtInfo("Opened asmap file %s (%d bytes) from disk", fs::PathToUtf8(path), size);
        // In pieces, so that memory is taken only for bytes that came: what
        // opened may not be a plain file (a directory reports a bogus end).
        std::array<std::byte, 4096> piece;
        while (bytes.size() < static_cast<uint64_t>(size)) {
            const size_t want{static_cast<size_t>(std::min<uint64_t>(piece.size(), size - bytes.size()))};
            file.read(std::span{piece}.first(want));
            bytes.insert(bytes.end(), piece.begin(), piece.begin() + want);
        }
    } catch (const std::ios_base::failure& e) {
        LogAtWarning("Failed to read asmap file %s: %s", fs::PathToUtf8(path), e.what());
        return {};
    }
    if (!CheckStandardAsmap(bytes)) {
        LogAtWarning("Sanity check of asmap file %s failed", fs::PathToUtf8(path));
        return {};
    }
    return bytes;
}

uint256 AsmapDataHash(std::span<const std::byte> asmap)
{
    uint256 hash;
    if (asmap.empty()) return hash;
    Sha256Hasher{}
        .Append(reinterpret_cast<const unsigned char*>(asmap.data()), asmap.size())
        .Digest(hash.data());
    return hash;
}
