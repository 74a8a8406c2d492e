// Signing providers: where signing, descriptor expansion, PSBT handling and
// the wallet look up scripts, public and private keys, key origins, taproot
// data and MuSig2 participants and secret nonces. The base interface answers
// every question with "unknown"; the implementations here hold their own
// tables, combine several providers, or hide parts of another one.
#ifndef ZARNOCK_COMMON_SCRIPT_SIGNINGPROVIDER_H
#define ZARNOCK_COMMON_SCRIPT_SIGNINGPROVIDER_H

#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/keys/musig.h>
#include <consensus/pubkey/pubkey.h>
#include <common/script/keyorigin.h>
#include <common/script/taproot.h>
#include <consensus/script/script.h>
#include <consensus/arith/uint256.h>
#include <util/threads/sync.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

/** The lookup interface. Every operation is const; the defaults answer
 *  false, empty or nothing and leave out-parameters untouched. */
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool LookupScript(const ScriptId& /*scriptid*/, CScript& /*script*/) const { return false; }
    virtual bool HasScript(const ScriptId& /*scriptid*/) const { return false; }
    /** False only when LookupScript fails for every id, so that a caller can
     *  skip working out an id (a hash) it would only look up. */
    virtual bool MayHoldScripts() const { return true; }
    virtual bool LookupPubKey(const CKeyID& /*keyid*/, CPubKey& /*pubkey*/) const { return false; }
    virtual bool LookupKey(const CKeyID& /*keyid*/, CKey& /*key*/) const { return false; }
    virtual bool HasKey(const CKeyID& /*keyid*/) const { return false; }
    virtual bool LookupKeyOrigin(const CKeyID& /*keyid*/, KeyOrigin& /*origin*/) const { return false; }
    virtual bool LookupTaprootSpendData(const XOnlyPubKey& /*output_key*/, TaprootSpendData& /*spenddata*/) const { return false; }
    virtual bool LookupTaprootBuilder(const XOnlyPubKey& /*output_key*/, TaprootBuilder& /*builder*/) const { return false; }
    virtual std::vector<CPubKey> LookupMuSig2Participants(const CPubKey& /*pubkey*/) const { return {}; }
    virtual std::map<CPubKey, std::vector<CPubKey>> ListMuSig2Aggregates() const { return {}; }
    /** The default leaves the caller's nonce untouched (it is wiped when the
     *  caller's object goes). */
    virtual void SetMuSig2SecNonce(const uint256& /*session_id*/, MuSig2SecNonce&& /*nonce*/) const {}
    virtual std::optional<std::reference_wrapper<MuSig2SecNonce>> LookupMuSig2SecNonce(const uint256& /*session_id*/) const
    {
        return std::nullopt;
    }
    virtual void DeleteMuSig2SecNonce(const uint256& /*session_id*/) const {}
};

/** A provider over its own tables, filled and read directly by its users.
 *  No lock: one thread at a time, or shared read-only. */
class FlatSigningProvider : public SigningProvider
{
public:
    std::map<ScriptId, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, std::pair<CPubKey, KeyOrigin>> origins;
    std::map<CKeyID, CKey> keys;
    /** Finished builders (TaprootBuilder::Finish done) under their output key. */
    std::map<XOnlyPubKey, TaprootBuilder> taproot_builders;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participants;
    /** Secret nonces by session id; the map belongs to whoever set the
     *  pointer and must outlive the provider (and its copies). */
    std::map<uint256, MuSig2SecNonce>* musig2_secnonces{nullptr};

    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool MayHoldScripts() const override { return !scripts.empty(); }
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool HasKey(const CKeyID& keyid) const override;
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const override;
    /** The spend data of the builder stored under the output key. */
    bool LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> LookupMuSig2Participants(const CPubKey& pubkey) const override;
    std::map<CPubKey, std::vector<CPubKey>> ListMuSig2Aggregates() const override;
    /** Stores the nonce in the caller's map (dropped when there is none);
     *  a second nonce for one session stops the program. */
    void SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> LookupMuSig2SecNonce(const uint256& session_id) const override;
    void DeleteMuSig2SecNonce(const uint256& session_id) const override;

    /** Moves over every entry of b whose key is absent here; b keeps the
     *  colliding ones. Adopts b's nonce map when this one has none. */
    FlatSigningProvider& Merge(FlatSigningProvider&& b);
};

/** Asks each of its providers in the order added; the first success wins. */
class MultiSigningProvider : public SigningProvider
{
public:
    void AddProvider(std::unique_ptr<SigningProvider> provider);

    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const override;
    bool LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;

private:
    std::vector<std::unique_ptr<SigningProvider>> m_providers;
};

/** A view of another provider that can hide private keys, and key origins
 *  with the MuSig2 participant lists. The wrapped provider is borrowed and
 *  must outlive the view. */
class HidingSigningProvider : public SigningProvider
{
public:
    HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin)
        : m_hide_secret{hide_secret}, m_hide_origin{hide_origin}, m_provider{provider} {}

    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool MayHoldScripts() const override { return m_provider->MayHoldScripts(); }
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const override;
    bool LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> LookupMuSig2Participants(const CPubKey& pubkey) const override;
    std::map<CPubKey, std::vector<CPubKey>> ListMuSig2Aggregates() const override;
    void SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> LookupMuSig2SecNonce(const uint256& session_id) const override;
    void DeleteMuSig2SecNonce(const uint256& session_id) const override;

private:
    const bool m_hide_secret;
    const bool m_hide_origin;
    const SigningProvider* m_provider;
};

/** A key and script store that can be filled; every operation takes its
 *  recursive lock, so a derived store may call back into it. */
class FillableSigningProvider : public SigningProvider
{
public:
    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool HasScript(const ScriptId& scriptid) const override;
    /** The public key of a key this provider can return (LookupKey). */
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool HasKey(const CKeyID& keyid) const override;

    /** Stores key under pubkey's key id (replacing) and learns the scripts
     *  that pay it. Always true. */
    virtual bool AddKeyWithPubKey(const CKey& key, const CPubKey& pubkey);
    /** AddKeyWithPubKey with the key's own public key. */
    virtual bool AddKey(const CKey& key);
    virtual std::set<CKeyID> ListKeyIds() const;
    /** Stores a script of at most 520 bytes under its id; false (logged)
     *  for a longer one. */
    virtual bool AddCScript(const CScript& redeem_script);
    virtual std::set<ScriptId> ListScriptIds() const;

protected:
    using KeyMap = std::map<CKeyID, CKey>;
    using ScriptMap = std::map<ScriptId, CScript>;

    /** For a compressed key, its version 0 key-hash script (also the redeem
     *  script of the wrapped form). */
    void LearnRelatedScripts(const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(cs_provider);

    KeyMap mapKeys;
    ScriptMap mapScripts;
    mutable RecursiveMutex cs_provider;
};

/** A provider that knows nothing, for places that need one but must not use
 *  the caller's data. */
extern const SigningProvider EMPTY_SIGNING_PROVIDER;

/** The key id behind a destination that stands for one public key: a key
 *  hash, a version 0 key hash, a script hash of a known version 0 key-hash
 *  script, or a taproot output without a script tree whose internal key the
 *  provider knows as a public key. All zero otherwise. */
CKeyID KeyIdForDestination(const SigningProvider& provider, const CTxDestination& dest);

#endif // ZARNOCK_COMMON_SCRIPT_SIGNINGPROVIDER_H
