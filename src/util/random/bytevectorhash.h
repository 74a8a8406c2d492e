// The hash function object of hash tables keyed by byte vectors (scripts,
// raw data): SipHash-2-4 under two random keys drawn when the object is
// built, so bucket placement cannot be predicted or forced from outside the
// process. Immutable after construction; any thread may hash with it.
#ifndef ZARNOCK_UTIL_RANDOM_BYTEVECTORHASH_H
#define ZARNOCK_UTIL_RANDOM_BYTEVECTORHASH_H

#include <util/random/hasher.h>

#include <cstddef>
#include <vector>

class SaltedByteVectorHasher
{
public:
    //! Draws its two keys, each from a fresh non-deterministic
    //! FastRandomContext that is wiped afterwards.
    SaltedByteVectorHasher() = default;

    size_t operator()(const std::vector<unsigned char>& input) const noexcept { return m_keys(input); }

private:
    SaltedSipKeys m_keys;
};

#endif // ZARNOCK_UTIL_RANDOM_BYTEVECTORHASH_H
