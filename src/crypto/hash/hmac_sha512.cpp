/*
 * Compiles the 128-byte-block HMAC once, matching the header's extern template declaration.
 */
#include <crypto/hash/hmac_sha512.h>

template class Hmac<CSHA512, 128>;
