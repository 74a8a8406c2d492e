// HMAC-SHA256: the RPC password check, Tor cookie authentication and HKDF.
#ifndef ZARNOCK_CRYPTO_HASH_HMAC_SHA256_H
#define ZARNOCK_CRYPTO_HASH_HMAC_SHA256_H

#include <crypto/hash/hmac.h>
#include <crypto/hash/sha256.h>

/** HMAC over SHA-256: 64-byte pads, 32-byte result. */
using HmacSha256 = Hmac<Sha256Hasher, 64>;
extern template class Hmac<Sha256Hasher, 64>;

#endif // ZARNOCK_CRYPTO_HASH_HMAC_SHA256_H
