// Salted hashers for in-memory hash tables whose keys remote peers choose
// (transaction ids, block hashes, outpoints, scripts): each hasher draws its
// own random SipHash key when it is built, so nobody can force collisions,
// and two tables (or two runs) hash the same key differently. Hash values
// never leave the process. A built hasher is immutable: any number of
// threads may hash with it at once.
#ifndef ZARNOCK_UTIL_RANDOM_HASHER_H
#define ZARNOCK_UTIL_RANDOM_HASHER_H

#include <crypto/hash/siphash.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace util::hasher_detail {

//! A 256-bit id: 32 bytes behind data() (uint256, Txid, Wtxid, a byte array).
template<typename T>
concept Id256 = sizeof(T) == 32 && requires(const T& id) {
    { id.data() } -> std::convertible_to<const unsigned char*>;
};

//! An outpoint: the id of a transaction and the 32-bit index of an output.
template<typename T>
concept Outpoint = requires(const T& out) {
    requires Id256<std::remove_cvref_t<decltype(out.hash)>>;
    { out.n } -> std::convertible_to<uint32_t>;
};

template<Id256 T> SipHashUint256 IdBytes(const T& id)
{
    return SipHashUint256{static_cast<const unsigned char*>(id.data()), 32};
}

} // namespace util::hasher_detail

//! SipHash-2-4 under two random keys, with the keyed state computed once.
//! Hashes 256-bit ids and outpoints (id, then the index little-endian).
class SaltedSipHasherState
{
public:
    //! Draws the two keys, each from a fresh FastRandomContext.
    SaltedSipHasherState();
    //! With the given keys.
    SaltedSipHasherState(uint64_t k0, uint64_t k1) : m_state{k0, k1} {}

    template<util::hasher_detail::Id256 T> size_t operator()(const T& id) const noexcept
    {
        return m_state.HashUint256(util::hasher_detail::IdBytes(id));
    }

    template<util::hasher_detail::Outpoint T> size_t operator()(const T& outpoint) const noexcept
    {
        return m_state.HashUint256Extra(util::hasher_detail::IdBytes(outpoint.hash), outpoint.n);
    }

private:
    SipHashPrekeyed m_state;
};

//! SipHash-2-4 of byte strings of any length (output scripts, byte
//! vectors) under two random keys.
class SaltedSipKeys
{
public:
    //! Draws the two keys, each from a fresh FastRandomContext.
    SaltedSipKeys();
    //! With the given keys.
    SaltedSipKeys(uint64_t k0, uint64_t k1) : m_k0{k0}, m_k1{k1} {}

    size_t operator()(std::span<const unsigned char> bytes) const noexcept
    {
        return SipHash24(m_k0, m_k1, bytes);
    }

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

//! The coins cache's outpoint hash: five SipRounds over the keyed state (the
//! id as one block, the index as one word, a domain constant in place of the
//! length). Not SipHash-2-4, and cheaper.
class SaltedCoinsCacheHasher
{
public:
    //! Random keys, or one fixed key pair when `deterministic` (for tests and
    //! reproducible runs).
    explicit SaltedCoinsCacheHasher(bool deterministic = false);
    //! With the given keys.
    SaltedCoinsCacheHasher(uint64_t k0, uint64_t k1) : m_state{k0, k1} {}

    template<util::hasher_detail::Outpoint T> size_t operator()(const T& outpoint) const noexcept
    {
        return UnpaddedSipHasher{m_state}
            .AppendUint256(util::hasher_detail::IdBytes(outpoint.hash))
            .AppendWord(outpoint.n)
            .Digest();
    }

private:
    SipHashPrekeyed m_state;
};

#endif // ZARNOCK_UTIL_RANDOM_HASHER_H
