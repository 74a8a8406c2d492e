// Key expressions of output descriptors: a fixed key, an extended key with
// its derivation path and range step, and an origin ("[fingerprint/path]")
// written in front of either. A descriptor asks its key expressions, at a
// position of its range, for public and private keys and for their text
// forms; they record what a signer needs (keys, origins) in a
// FlatSigningProvider and read or write derived extended keys in a
// DescriptorCache under their key-expression index.
//
// Every object here is immutable after construction: calls on one object may
// run on several threads at once as long as each call has its own out
// provider and caches.
#ifndef ZARNOCK_COMMON_SCRIPT_PUBKEY_PROVIDER_H
#define ZARNOCK_COMMON_SCRIPT_PUBKEY_PROVIDER_H

#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/script/descriptor_cache.h>
#include <common/script/keyorigin.h>
#include <common/script/signingprovider.h>
#include <consensus/pubkey/pubkey.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** How the last step of an extended key's path is formed from the position. */
enum class DeriveType {
    NON_RANGED,        //!< no range step: the key does not depend on the position
    UNHARDENED_RANGED, //!< "/*": the position is the last child number
    HARDENED_RANGED,   //!< "/*'" or "/*h": the position with bit 31 set
};

using KeyPath = std::vector<uint32_t>;

/** Files key and its origin in out.pubkeys and out.origins under its key id;
 *  entries already there stay. */
void RecordPubKey(FlatSigningProvider& out, const CPubKey& key, const KeyOrigin& origin);

/** Files a valid key in out.keys under the key id of its public key, unless
 *  that id is already there. */
void RecordPrivKey(FlatSigningProvider& out, const CKey& key);

class PubkeyProvider
{
public:
    /** Which hardened marker the public text uses. */
    enum class StringType {
        PUBLIC,    //!< the marker the expression was written with
        CANONICAL, //!< always "h"
        COMPAT,    //!< always "'"
    };

    /** The index of this expression in its descriptor, in text order; the
     *  descriptor cache files its entries under it. */
    const uint32_t m_key_expr_index;

    explicit PubkeyProvider(uint32_t key_expr_index) : m_key_expr_index{key_expr_index} {}
    virtual ~PubkeyProvider() = default;

    /** The public key at position pos (0 to 2^31 - 1; ignored by keys that
     *  are not ranged; a ranged key gives nothing for a negative one), or
     *  nothing. Records the key and its origin in out. Without read_cache
     *  keys are derived from the root (hardened steps need the private key
     *  from arg); with it they come only from the cache. Derived extended
     *  keys are written to write_cache when given. */
    virtual std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                             const DescriptorCache* read_cache = nullptr,
                                             DescriptorCache* write_cache = nullptr) const = 0;
    virtual bool IsRange() const = 0;
    /** Length in bytes of the public keys this expression yields. */
    virtual size_t GetSize() const = 0;
    virtual std::string ToString(StringType type = StringType::PUBLIC) const = 0;
    /** The text with private keys where arg has them; true when one was
     *  found. out is always written (the public text when none is). */
    virtual bool ToPrivateString(const SigningProvider& arg, std::string& out) const = 0;
    /** The text with the key moved to its last hardened step, that step's
     *  path written as origin; false when neither cache nor arg supplies the
     *  key at that step. */
    virtual bool ToNormalizedString(const SigningProvider& arg, std::string& out,
                                    const DescriptorCache* cache = nullptr) const = 0;
    /** Adds the private key at pos to out.keys when arg has what it needs. */
    virtual void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const = 0;
    /** GetPrivKey at every position of positions. */
    virtual void GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                             FlatSigningProvider& out) const;
    /** Whether arg supplies a private key (at position 0). */
    virtual bool HasPrivateKeys(const SigningProvider& arg) const;
    virtual std::optional<CPubKey> GetRootPubKey() const = 0;
    virtual std::optional<ExtPubKey> GetRootXpub() const = 0;
    virtual std::unique_ptr<PubkeyProvider> Clone() const = 0;
    virtual bool IsVIP32() const = 0;
    /** How many key-expression indexes the expression uses. */
    virtual size_t KeyExpressionCount() const { return 1; }
    /** Whether every key of the range can be derived from public data. */
    virtual bool CanExpandPublicly() const = 0;
};

/** A fixed key: hex (compressed, uncompressed or x-only) or WIF text. */
class ConstPubkeyProvider final : public PubkeyProvider
{
public:
    /** An x-only key is held as 0x02 and its 32 bytes and prints as the 32. */
    ConstPubkeyProvider(uint32_t key_expr_index, const CPubKey& pubkey, bool xonly);

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr,
                                     DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return false; }
    size_t GetSize() const override { return m_pubkey.size(); }
    std::string ToString(StringType type = StringType::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out,
                            const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return m_pubkey; }
    std::optional<ExtPubKey> GetRootXpub() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsVIP32() const override { return false; }
    bool CanExpandPublicly() const override { return true; }

private:
    std::optional<CKey> LookupPrivKey(const SigningProvider& arg) const;

    const CPubKey m_pubkey;
    const bool m_xonly;
};

/** A key expression with its origin written in front: [fingerprint/path]key.
 *  Shares the index of the key it wraps. */
class OriginPubkeyProvider final : public PubkeyProvider
{
public:
    OriginPubkeyProvider(uint32_t key_expr_index, KeyOrigin origin, std::unique_ptr<PubkeyProvider> provider,
                         bool apostrophe);

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr,
                                     DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_provider->IsRange(); }
    size_t GetSize() const override { return m_provider->GetSize(); }
    std::string ToString(StringType type = StringType::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out,
                            const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override;
    void GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                     FlatSigningProvider& out) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return m_provider->GetRootPubKey(); }
    std::optional<ExtPubKey> GetRootXpub() const override { return m_provider->GetRootXpub(); }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsVIP32() const override { return m_provider->IsVIP32(); }
    bool CanExpandPublicly() const override { return m_provider->CanExpandPublicly(); }

private:
    /** "[", the fingerprint and the origin path (the bracket left open). */
    std::string OriginString(bool apostrophe) const;

    const KeyOrigin m_origin;
    const std::unique_ptr<PubkeyProvider> m_provider;
    const bool m_apostrophe;
};

// An extended key: xpub/path, followed by a range step ("/" and "*", "*'" or
// "*h") when ranged.
class VIP32PubkeyProvider final : public PubkeyProvider
{
public:
    VIP32PubkeyProvider(uint32_t key_expr_index, const ExtPubKey& root, KeyPath path, DeriveType derive,
                        bool apostrophe);

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr,
                                     DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_derive != DeriveType::NON_RANGED; }
    size_t GetSize() const override { return CPubKey::COMPRESSED_SIZE; }
    std::string ToString(StringType type = StringType::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out,
                            const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override;
    void GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                     FlatSigningProvider& out) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<ExtPubKey> GetRootXpub() const override { return m_root_xpub; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsVIP32() const override { return true; }
    bool CanExpandPublicly() const override;

private:
    /** The root as extended private key, when arg has its private key. */
    std::optional<CExtKey> LookupRootExtKey(const SigningProvider& arg) const;
    /** The root's private key from arg, derived along m_path; last_hardened
     *  receives the key after the last hardened step (left without a key
     *  when there is none). */
    bool GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv, CExtKey& last_hardened) const;
    /** The root's private key from arg derived along m_path, key and chain
     *  code only; false without the root key or past the depth limit. */
    bool DerivePathPrivKey(const SigningProvider& arg, CKey& key, ChainCode& chaincode) const;
    bool IsHardened() const;
    /** Child number of the range step at pos (bit 31 for a hardened range). */
    uint32_t RangeChild(int pos) const;
    /** The path and range step with the given marker. */
    std::string PathString(bool apostrophe) const;
    bool Apostrophe(StringType type) const;

    const ExtPubKey m_root_xpub;
    const KeyPath m_path;
    const DeriveType m_derive;
    const bool m_apostrophe;
    //! First 4 bytes of the root key's id, the fingerprint of every origin.
    unsigned char m_root_fingerprint[4];
};

#endif // ZARNOCK_COMMON_SCRIPT_PUBKEY_PROVIDER_H
