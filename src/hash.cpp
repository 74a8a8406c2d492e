/*
 * Keys a ServiceHasher at construction with two separately drawn random 64-bit values.
 */
#include <hash.h>

#include <random.h>

namespace {
uint64_t DrawServiceKey()
{
    FastRandomContext rng;
    return rng.Next64();
}
} // namespace

ServiceHasher::ServiceHasher() : m_k0{DrawServiceKey()}, m_k1{DrawServiceKey()} {}
