// The key expression musig(K1,...,Kn): the MuSig2 aggregate of the
// participants' keys, optionally derived further through the aggregate's
// synthetic extended key (an unhardened path and range step), or, with
// ranged participants, aggregated afresh at every position. Its expansion
// also files the participant keys of the aggregate in the out provider's
// musig2_participants.
#ifndef ZARNOCK_COMMON_SCRIPT_MUSIG_PUBKEY_PROVIDER_H
#define ZARNOCK_COMMON_SCRIPT_MUSIG_PUBKEY_PROVIDER_H

#include <common/script/pubkey_provider.h>
#include <util/threads/sync.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MuSigPubkeyProvider final : public PubkeyProvider
{
public:
    /** Throws std::runtime_error for ranged participants with a ranged
     *  derivation and for a hardened range step. */
    MuSigPubkeyProvider(uint32_t key_expr_index, std::vector<std::unique_ptr<PubkeyProvider>> participants,
                        KeyPath path, DeriveType derive);

    /** Safe to call from several threads at once: the aggregate of
     *  unranged participants is worked out once, under a lock, by the first
     *  call that can (one whose participants all yield keys). */
    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr,
                                     DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_derive != DeriveType::NON_RANGED || m_ranged_participants; }
    size_t GetSize() const override { return XOnlyPubKey::SIZE; }
    std::string ToString(StringType type = StringType::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out,
                            const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override;
    void GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                     FlatSigningProvider& out) const override;
    bool HasPrivateKeys(const SigningProvider& arg) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<ExtPubKey> GetRootXpub() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsVIP32() const override;
    size_t KeyExpressionCount() const override { return m_participants.size() + 1; }
    bool CanExpandPublicly() const override;

private:
    /** The aggregate expression, made on first need; null while the
     *  participants cannot all yield keys. Takes m_aggregate_mutex. */
    const PubkeyProvider* AggregateProvider(const SigningProvider& arg, const DescriptorCache* read_cache,
                                            DescriptorCache* write_cache, CPubKey& aggregate) const;
    // The derivation written after ")": the path, then "/" and "*" when ranged.
    std::string PathSuffix() const;

    const std::vector<std::unique_ptr<PubkeyProvider>> m_participants;
    const KeyPath m_path;
    const DeriveType m_derive;
    const bool m_ranged_participants;

    mutable Mutex m_aggregate_mutex;
    //! Set once, never reset; the object it points to is immutable, so it
    //! is used outside the lock once read.
    mutable std::unique_ptr<const PubkeyProvider> m_aggregate_provider;
    mutable std::optional<CPubKey> m_aggregate_pubkey GUARDED_BY(m_aggregate_mutex);
};

#endif // ZARNOCK_COMMON_SCRIPT_MUSIG_PUBKEY_PROVIDER_H
