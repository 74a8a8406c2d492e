// Error texts of the descriptor and key-expression parsers quote what the
// caller wrote, and those texts reach RPC answers and logs. Whatever there
// starts like a private key (wallet import format or extended, of any
// network) is replaced by a marker before it is quoted, also when it does
// not decode as a key: a mistyped key, one with trailing characters or two
// keys run together are still secrets.
#ifndef ZARNOCK_COMMON_SCRIPT_KEY_TEXT_MASK_H
#define ZARNOCK_COMMON_SCRIPT_KEY_TEXT_MASK_H

#include <cstddef>
#include <string>
#include <string_view>

/** What stands in for a private key in an error text. */
inline constexpr std::string_view PRIVATE_KEY_MARKER{"<private key>"};

/** Tokens shorter than this are quoted as written: they carry too little of
 *  a key to matter, and short words such as the function names stay
 *  readable. */
inline constexpr size_t MIN_MASKED_TOKEN_LENGTH{8};

/**
 * `text` with every token that starts like a private key replaced by
 * PRIVATE_KEY_MARKER. A token is a run of characters between descriptor
 * punctuation ("()[]{},/#:<>;'*\"") and whitespace or control bytes. It
 * starts like a private key when it has at least MIN_MASKED_TOKEN_LENGTH
 * characters, is not all hexadecimal digits and begins as the Base58Check
 * text of a WIF key (compressed or not) or of an extended private key of
 * one of the networks does, whatever follows.
 */
std::string MaskPrivateKeyText(std::string_view text);

#endif // ZARNOCK_COMMON_SCRIPT_KEY_TEXT_MASK_H
