// MuSig2 (VIP327) helpers over the library's musig module: key aggregation
// in the order given, the synthetic extended key of an aggregate (VIP328),
// secret nonces in locked memory, nonce generation, partial signing,
// signature aggregation and the session id under which a signer keeps its
// secret nonce between the two rounds.
#ifndef ZARNOCK_COMMON_KEYS_MUSIG_H
#define ZARNOCK_COMMON_KEYS_MUSIG_H

#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/arith/uint256.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct secp256k1_musig_keyagg_cache;
struct secp256k1_musig_secnonce;

/** Length of a serialised public nonce. */
constexpr size_t MUSIG2_PUBNONCE_SIZE = 66;

class MuSig2SecNonce;
std::vector<uint8_t> GenerateMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash, const CKey& key,
                                         const CPubKey& aggregate_pubkey,
                                         const std::vector<CPubKey>& pubkeys);

/** A secret nonce in 132 bytes of locked memory, wiped on release. Movable,
 *  not copyable. Valid from creation until Invalidate (after signing with
 *  it); a moved-from holder has no storage. It also records whether nonce
 *  generation filled it: only a filled holder can sign. */
class MuSig2SecNonce
{
public:
    MuSig2SecNonce();
    MuSig2SecNonce(MuSig2SecNonce&&) noexcept;
    MuSig2SecNonce& operator=(MuSig2SecNonce&&) noexcept;
    MuSig2SecNonce(const MuSig2SecNonce&) = delete;
    MuSig2SecNonce& operator=(const MuSig2SecNonce&) = delete;
    ~MuSig2SecNonce();

    /** The nonce storage, null once invalidated. */
    secp256k1_musig_secnonce* Get() const;
    /** Wipes and releases the storage. */
    void Invalidate();
    bool IsValid() const;
    /** The storage exists and the last nonce generation into it succeeded. */
    bool IsFilled() const;

private:
    friend std::vector<uint8_t> GenerateMuSig2Nonce(MuSig2SecNonce&, const uint256&, const CKey&,
                                                    const CPubKey&, const std::vector<CPubKey>&);
    void SetFilled(bool filled);

    class Impl;
    std::unique_ptr<Impl> m_impl;
};

/** Aggregates the participants in list order into cache. Nothing when the
 *  list is empty, a key does not parse, or the aggregate differs from
 *  expected (when given). */
std::optional<CPubKey> BuildMuSig2KeyAggCache(const std::vector<CPubKey>& pubkeys, secp256k1_musig_keyagg_cache& cache,
                                              const std::optional<CPubKey>& expected_aggregate);
/** The aggregate key of the participants in list order. */
std::optional<CPubKey> AggregateMuSig2Pubkeys(const std::vector<CPubKey>& pubkeys);

/** Depth 0, no parent, child 0, the VIP328 chain code and the aggregate. */
ExtPubKey CreateMuSig2SyntheticXpub(const CPubKey& pubkey);

/** A tweak of the aggregate: 32 bytes and whether it is an x-only tweak. */
using MuSig2Tweak = std::pair<uint256, bool>;

/** Fills secnonce and returns the 66-byte public nonce for signing hash
 *  with key as one of the participants of aggregate; empty on failure, which
 *  leaves the holder unfilled. */

/** The 32-byte partial signature of key over sighash with every
 *  participant's public nonce; secnonce is invalidated once it has signed.
 *  Nothing on any failure (a holder without a generated nonce, key not a
 *  participant, nonce missing or not 66 bytes, library failure). */
std::optional<uint256> ComputeMuSig2PartialSig(const uint256& sighash, const CKey& key, const CPubKey& aggregate_pubkey,
                                               const std::vector<CPubKey>& pubkeys,
                                               const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                               MuSig2SecNonce& secnonce, const std::vector<MuSig2Tweak>& tweaks);

/** The 64-byte VIP340 signature from every participant's nonce and partial
 *  signature; nothing when an entry is missing or malformed or any partial
 *  signature fails its check. */
std::optional<std::vector<uint8_t>> AggregateMuSig2Signature(const std::vector<CPubKey>& pubkeys,
                                                             const CPubKey& aggregate_pubkey,
                                                             const std::vector<MuSig2Tweak>& tweaks, const uint256& sighash,
                                                             const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                                             const std::map<CPubKey, uint256>& partial_sigs);

/** SHA-256 of both keys (each as CompactSize length and bytes, or the one
 *  byte 0 for an invalid key), the 32 hash bytes and the nonce bytes with
 *  their CompactSize length. */
uint256 ComputeMuSig2SessionId(const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256& sighash,
                               const std::vector<uint8_t>& pubnonce);

#endif // ZARNOCK_COMMON_KEYS_MUSIG_H
