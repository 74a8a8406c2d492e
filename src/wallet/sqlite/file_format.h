#ifndef ZARNOCK_WALLET_SQLITE_FILE_FORMAT_H
#define ZARNOCK_WALLET_SQLITE_FILE_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

//! Reading the database engine's file format by hand, for the judgements
//! made before the engine may open a file (which it would write to).
namespace wallet::sqlite_format {

//! The first bytes of every database file.
inline constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};
//! The first bytes of a rollback journal's header that is still to be
//! played back.
inline constexpr std::array<unsigned char, 8> JOURNAL_MAGIC{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
//! The bytes of a database file's header, before its first page's own.
inline constexpr size_t HEADER_SIZE{100};

//! The big-endian number of `width` bytes (at most 4) at `at`; the caller
//! has checked that they lie in `bytes`.
uint32_t BigEndian(std::string_view bytes, size_t at, size_t width);

/** Reads a variable-length integer of the file format at `at`, moving past
 *  it; none when it runs past the end. */
std::optional<uint64_t> Varint(std::string_view bytes, size_t& at);

} // namespace wallet::sqlite_format

#endif // ZARNOCK_WALLET_SQLITE_FILE_FORMAT_H
