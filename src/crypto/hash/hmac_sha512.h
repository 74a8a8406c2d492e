// HMAC-SHA512: hierarchical deterministic key derivation.
#ifndef ZARNOCK_CRYPTO_HASH_HMAC_SHA512_H
#define ZARNOCK_CRYPTO_HASH_HMAC_SHA512_H

#include <crypto/hash/hmac.h>
#include <crypto/hash/sha512.h>

/** HMAC over SHA-512: 128-byte pads, 64-byte result. */
using HmacSha512 = Hmac<CSHA512, 128>;
extern template class Hmac<CSHA512, 128>;

#endif // ZARNOCK_CRYPTO_HASH_HMAC_SHA512_H
