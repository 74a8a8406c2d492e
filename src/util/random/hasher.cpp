#include <util/random/hasher.h>

#include <util/random/random.h>

namespace {

//! One key word from a fresh context, which keys itself from the process
//! generator, yields 8 bytes and wipes itself.
uint64_t DrawKey() { return FastRandomContext{}.Next64(); }

//! The fixed key pair of a deterministic coins cache hasher.
constexpr uint64_t FIXED_K0{0x6b6f6e72617a3031};
constexpr uint64_t FIXED_K1{0x65686361636e696f};

} // namespace

SaltedSipHasherState::SaltedSipHasherState() : m_state{DrawKey(), DrawKey()} {}

SaltedSipKeys::SaltedSipKeys() : m_k0{DrawKey()}, m_k1{DrawKey()} {}

SaltedCoinsCacheHasher::SaltedCoinsCacheHasher(bool deterministic)
    : m_state{deterministic ? SipHashPrekeyed{FIXED_K0, FIXED_K1} : SipHashPrekeyed{DrawKey(), DrawKey()}}
{}
