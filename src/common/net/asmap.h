// ASMap: a compact program that maps IP addresses to autonomous system
// numbers (ASNs), so that peers can be spread over many networks.
//
// The program is a bit stream (each byte read from its least significant
// bit) of four instructions, forming a binary trie of address-prefix tests
// that ends in an ASN:
//   return <asn>     the lookup ends with that ASN;
//   jump <offset>    take one address bit; on 1 skip <offset> stream bits;
//   match <pattern>  the next address bits must equal the pattern's, else the
//                    lookup ends with the default ASN;
//   default <asn>    sets the default ASN (initially 0, "unmapped").
// Numbers use one variable-length code (DecodeAsmapBits). Address bits are
// read from byte 0, each byte from its most significant bit.
//
// A map is interpreted only after it passed the structural check: every
// path ends in a return, jumps land on instruction boundaries, no code is
// unreachable and no lookup of a 128-bit address can run out of bits.
#ifndef ZARNOCK_COMMON_NET_ASMAP_H
#define ZARNOCK_COMMON_NET_ASMAP_H

#include <consensus/arith/uint256.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

/** What DecodeAsmapBits gives for a stream that ends too early. */
inline constexpr uint32_t INVALID_ASMAP_VALUE = 0xFFFFFFFF;

/**
 * Reads one number at bit `pos` of `data` (advancing `pos`): the value
 * starts at `minval`; for each class width but the last one continuation
 * bit is read, a 1 adding 2^width and moving on, a 0 selecting the class;
 * the last class is selected without a bit. Then `width` bits, most
 * significant first, are added. An empty class list, or a stream that ends
 * before the number is complete, gives INVALID_ASMAP_VALUE.
 */
uint32_t DecodeAsmapBits(uint64_t& pos, std::span<const std::byte> data, uint8_t minval,
                         std::span<const uint8_t> bit_sizes);

/**
 * The ASN of `ip` (16 bytes: IPv6, or IPv4 in its IPv4-mapped form); 0 means
 * none. The map must have passed CheckStandardAsmap: a map that makes the
 * lookup stop is a broken invariant (assertion).
 */
uint32_t InterpretAsmap(std::span<const std::byte> asmap, std::span<const std::byte> ip);

/** The structural check of a map for lookups of addresses of `bits` bits. */
bool CheckAsmapStructure(std::span<const std::byte> asmap, int bits);

/** CheckAsmapStructure for 128-bit addresses; a failure is logged. */
bool CheckStandardAsmap(std::span<const std::byte> asmap);

/** The map in the file at `path` when it opens and passes the standard
 *  check; empty (with a warning) otherwise. Only a regular file is read: a
 *  directory, a pipe or a device there is refused unread (never waited on),
 *  and `not_regular`, when given, is set for a pipe or a device. */
std::vector<std::byte> DecodeAsmap(const std::filesystem::path& path, bool* not_regular = nullptr);

/** The map's version: the SHA-256 of its bytes; zero for an empty map. */
uint256 AsmapDataHash(std::span<const std::byte> asmap);

#endif // ZARNOCK_COMMON_NET_ASMAP_H
