// Builders of transactions for the tests of the chain data model:
// random inputs, outputs and witnesses from a seeded generator, and the byte
// forms of values written through a TxFormatParams stream.
#ifndef ZARNOCK_TEST_UTIL_TRANSACTION_BUILDERS_H
#define ZARNOCK_TEST_UTIL_TRANSACTION_BUILDERS_H

#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace test_tx {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(std::mt19937_64& rng, size_t n)
{
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

/** Double SHA-256 with the plain hasher, apart from the streams under test. */
inline uint256 DoubleSha256(const Bytes& b)
{
    unsigned char first[32];
    Sha256Hasher().Append(b.data(), b.size()).Digest(first);
    uint256 out;
    Sha256Hasher().Append(first, 32).Digest(out.data());
    return out;
}

inline uint256 RandomHash(std::mt19937_64& rng)
{
    const Bytes b = RandomBytes(rng, 32);
    return uint256{std::span<const uint8_t>{b}};
}

inline CScript RandomScript(std::mt19937_64& rng, size_t max_len)
{
    const Bytes b = RandomBytes(rng, rng() % (max_len + 1));
    return CScript{std::span<const uint8_t>{b}};
}

/** A transaction with 1-4 inputs and 1-4 outputs; when `witness`, every
 *  other input (the first included) carries a stack of 1-3 items. */
inline CMutableTransaction RandomTransaction(std::mt19937_64& rng, bool witness)
{
    CMutableTransaction tx;
    tx.version = static_cast<uint32_t>(rng());
    tx.nLockTime = static_cast<uint32_t>(rng());
    const size_t ins = 1 + rng() % 4;
    for (size_t i = 0; i < ins; ++i) {
        CTxIn in{Txid::FromUint256(RandomHash(rng)), static_cast<uint32_t>(rng() % 8), RandomScript(rng, 110),
                 static_cast<uint32_t>(rng())};
        if (witness && i % 2 == 0) {
            const size_t items = 1 + rng() % 3;
            for (size_t k = 0; k < items; ++k) in.scriptWitness.stack.push_back(RandomBytes(rng, rng() % 80));
        }
        tx.vin.push_back(std::move(in));
    }
    const size_t outs = 1 + rng() % 4;
    for (size_t i = 0; i < outs; ++i) {
        tx.vout.emplace_back(static_cast<CAmount>(rng() % (50 * COIN)), RandomScript(rng, 40));
    }
    return tx;
}

/** The bytes of `value` written through a stream carrying `params`. */
template<typename T>
Bytes SerializeWith(const T& value, const TxFormatParams& params)
{
    DataStream s;
    s << params(value);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}

/** Reads a mutable transaction from `bytes` with `params`; the stream must
 *  be used up. */
inline CMutableTransaction ReadTransaction(const Bytes& bytes, const TxFormatParams& params, size_t* left = nullptr)
{
    DataStream s{std::span<const uint8_t>{bytes}};
    CMutableTransaction tx;
    s >> params(tx);
    if (left) *left = s.size();
    return tx;
}

} // namespace test_tx

#endif // ZARNOCK_TEST_UTIL_TRANSACTION_BUILDERS_H
