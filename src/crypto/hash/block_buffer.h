// The input buffering shared by the block hashers (SHA-1, RIPEMD-160,
// SHA-256, SHA-512): bytes arrive in pieces of any length and leave as whole
// blocks of N bytes; the message ends with 0x80, zeros and its length.
#ifndef ZARNOCK_CRYPTO_HASH_BLOCK_BUFFER_H
#define ZARNOCK_CRYPTO_HASH_BLOCK_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/** Feeds len bytes at data (len may be 0). bytes counts all bytes fed before,
 *  and so fixes how much of buffer is filled (bytes % N); it is advanced by
 *  len. Completes a partly filled buffer and compresses it, hands the whole
 *  blocks that follow straight from data to compress, and keeps the rest in
 *  buffer. compress(const unsigned char* blocks, size_t count) compresses
 *  count consecutive blocks. */
template <size_t N, typename Compress>
inline void AppendToBlocks(unsigned char (&buffer)[N], uint64_t& bytes, const unsigned char* data, size_t len,
                           Compress&& compress)
{
    size_t fill = bytes % N;
    if (fill > 0 && fill + len >= N) {
        const size_t take = N - fill;
        std::memcpy(buffer + fill, data, take);
        bytes += take;
        data += take;
        len -= take;
        compress(buffer, 1);
        fill = 0;
    }
    if (len >= N) {
        const size_t blocks = len / N;
        compress(data, blocks);
        data += N * blocks;
        len -= N * blocks;
        bytes += N * blocks;
    }
    if (len > 0) {
        std::memcpy(buffer + fill, data, len);
        bytes += len;
    }
}

/** Ends a message of `bytes` bytes through hasher.Append: 0x80, the zeros
 *  that leave L bytes to the end of a block, then length (the message length
 *  in bits, already encoded in the hasher's byte order). */
template <size_t N, size_t L, typename Hasher>
inline void AppendPadding(Hasher& hasher, uint64_t bytes, const unsigned char (&length)[L])
{
    static constexpr unsigned char PAD[N] = {0x80};
    hasher.Append(PAD, 1 + ((2 * N - L - 1 - bytes % N) % N));
    hasher.Append(length, L);
}

#endif // ZARNOCK_CRYPTO_HASH_BLOCK_BUFFER_H
