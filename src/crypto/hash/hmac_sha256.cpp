/*
 * Holds the explicit instantiation that the header's extern template declaration relies on.
 */
#include <crypto/hash/hmac_sha256.h>

template class Hmac<Sha256Hasher, 64>;
