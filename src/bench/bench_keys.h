// Shared set-up of the key and descriptor benchmarks: the fastest SHA-256,
// the signing context and the main network selected once, and a child
// derivation that must succeed.
#ifndef ZARNOCK_BENCH_BENCH_KEYS_H
#define ZARNOCK_BENCH_BENCH_KEYS_H

#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <crypto/hash/sha256.h>

#include <cstdint>
#include <cstdlib>

namespace bench_keys {

inline void SetUp()
{
    static const bool once = [] {
        SelectSha256Implementation(PermitSse4 | PermitAvx2 | PermitShaExt);
        if (GetSigningContext() == nullptr) StartSigningContext();
        SelectChainParams(ChainType::Main);
        return true;
    }();
    (void)once;
}

inline ExtPubKey Child(const ExtPubKey& parent, uint32_t n)
{
    ExtPubKey child;
    if (!parent.DeriveChild(child, n)) std::abort();
    return child;
}

} // namespace bench_keys

#endif // ZARNOCK_BENCH_BENCH_KEYS_H
