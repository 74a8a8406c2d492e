// Turning legacy key data into descriptor managers: every loose key becomes
// a combo() descriptor, every HD chain one or two ranged combo()
// descriptors over its seed, every other owned script the descriptor
// inferred for it, and every solvable script a solvable descriptor.
#include <wallet/scriptpubkeyman/legacy_spkm.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/sign.h>
#include <consensus/script/solver.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/ripemd160.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/keypath.h>
#include <util/strings/translation.h>
#include <wallet/walletutil/walletflags.h>

#include <set>
#include <source_location>

namespace wallet {

namespace {

struct BySeedId
{
    bool operator()(const HDChain& a, const HDChain& b) const { return a.seed_id < b.seed_id; }
};

std::unique_ptr<Descriptor> ParseOne(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    auto descs = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
    CHECK_NONFATAL(descs.size() == 1);
    return std::move(descs.front());
}

/** The descriptor text again, parsed; false when it does not parse. */
bool ParsesAgain(const Descriptor& desc)
{
    FlatSigningProvider unused;
    std::string error;
    return !ParseDescriptorString(desc.ToString(), unused, error, /*require_checksum=*/false).empty();
}

/** Whether the redeem or witness script of a script hash output is
 *  stored. */
bool InnerScriptKnownIn(const FillableSigningProvider& provider, const CScript& script)
{
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = ClassifyScript(script, solutions);
    if (type == OutputScriptType::SCRIPTHASH) return provider.HasScript(ScriptId{uint160{solutions[0]}});
    uint160 id;
    Ripemd160Hasher{}.Append(solutions[0].data(), solutions[0].size()).Digest(id.data());
    return provider.HasScript(ScriptId{id});
}

/** The master key of an HD chain's seed key. */
CExtKey MasterKeyOf(const CKey& seed_key)
{
    CExtKey master;
    master.SetSeed(std::span<const std::byte>{seed_key.begin(), seed_key.size()});
    return master;
}

WalletDescInfo DescInfo(const Descriptor& desc, int64_t creation_time)
{
    WalletDescInfo info;
    info.descriptor = desc.ToString();
    info.creation_time = static_cast<uint64_t>(std::max<int64_t>(creation_time, 0));
    return info;
}

} // namespace

util::Result<MigrationData> LegacyDataSPKM::MigrateToDescriptor(const std::string& shown_file)
{
    LockGuard lock{cs_provider};
    const std::string file{shown_file.empty() ? m_storage.Database().FilePath() : shown_file};
    if (m_storage.IsWalletLocked()) {
        return util::Error{
            BilingualFromLiteral(TranslatableLiteral{"Error: Unable to produce descriptors for this legacy "
                                                     "wallet: it is encrypted and locked. Make sure "
                                                     "to provide the wallet's passphrase."})};
    }

    MigrationData out;
    // The candidates and the owned ones among them (ListScriptPubKeys),
    // kept for the search for solvable scripts at the end.
    const ScriptSet candidates = ListCandidateScripts();
    ScriptSet owned;
    for (const CScript& script : candidates) {
        if (IsMine(script)) owned.insert(script);
    }
    ScriptSet spks = owned;
    // The legacy data does not change during the run, so ownership of a
    // script is membership in the set computed above.
    const auto IsMine = [&owned](const CScript& script) { return owned.contains(script); };

    // Keys derived from a known chain are covered by the chain's descriptors;
    // the seeds themselves ("s" or "m") stay loose keys.
    std::set<CKeyID> keyids;
    for (const auto& [id, key] : mapKeys)
        keyids.insert(id);
    for (const auto& [id, entry] : m_crypted_keys)
        keyids.insert(id);
    for (auto it = keyids.begin(); it != keyids.end();) {
        const auto meta = m_key_metadata.find(*it);
        bool in_chain = false;
        if (meta != m_key_metadata.end()) {
            const CKeyID& seed = meta->second.hd_seed_id;
            in_chain = !seed.IsNull() &&
                       (seed == m_active_chain.seed_id || m_inactive_chains.contains(seed)) &&
                       meta->second.hdKeypath != "s" && meta->second.hdKeypath != "m";
        }
        it = in_chain ? keyids.erase(it) : std::next(it);
    }

    WalletBatch batch{m_storage.Database()};
    if (!batch.TxnBegin()) {
        LogAtWarning("Error generating descriptors for migration, cannot initialize db transaction\n");
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: Unable to produce descriptors for this legacy wallet: a transaction could not be begun "
            "in "
            "%s (see the log for the database's error). Check the disk, then migrate the wallet again.",
            file))};
    }

    const auto make_manager = [&](WalletDescriptor& w_desc, const FlatSigningProvider& keys) {
        return DescriptorScriptPubKeyMan::CreateFromDescriptor(m_storage, batch, w_desc, /*keypool_target=*/0,
                                                               keys);
    };
    // Every script of a new manager is one the legacy data owns, and is
    // accounted for exactly once.
    const auto account = [&](std::unique_ptr<DescriptorScriptPubKeyMan> manager) {
        for (const CScript& spk : manager->ListScriptPubKeys()) {
            const size_t erased = spks.erase(spk);
            CHECK_NONFATAL(erased == 1);
            CHECK_NONFATAL(IsMine(spk));
        }
        out.spendable_managers.push_back(std::move(manager));
    };

    for (const CKeyID& keyid : keyids) {
        CKey key;
        if (!LookupKey(keyid, key)) CHECK_NONFATAL(false);
        const auto meta = m_key_metadata.find(keyid);
        const int64_t creation_time = meta == m_key_metadata.end() ? 0 : meta->second.nCreateTime;
        std::string origin_text;
        KeyOrigin origin;
        if (LookupKeyOrigin(keyid, origin)) {
            origin_text =
                "[" + BytesToHex(origin.fingerprint) + FormatKeyPath(origin.path, /*apostrophe=*/false) + "]";
        }
        CPubKey pubkey;
        if (!LookupPubKey(keyid, pubkey)) CHECK_NONFATAL(false);
        FlatSigningProvider keys;
        auto desc = ParseOne("combo(" + origin_text +
                                 BytesToHex(std::span<const uint8_t>{pubkey.begin(), pubkey.size()}) + ")",
                             keys);
        keys.keys[pubkey.ComputeKeyID()] = key;
        WalletDescriptor w_desc{std::shared_ptr<Descriptor>{std::move(desc)}, creation_time};
        account(make_manager(w_desc, keys));
    }

    std::set<HDChain, BySeedId> chains;
    chains.insert(m_active_chain);
    for (const auto& [seed, chain] : m_inactive_chains)
        chains.insert(chain);
    // One decision for every chain, inactive ones included.
    const bool migrate_internal = m_active_chain.nVersion >= HDChain::VERSION_HD_CHAIN_SPLIT;
    std::set<ExtPubKey> processed;
    for (const HDChain& chain : chains) {
        if (chain.seed_id.IsNull()) continue;
        CKey seed_key;
        if (!LookupKey(chain.seed_id, seed_key)) CHECK_NONFATAL(false);
        const CExtKey master = MasterKeyOf(seed_key);
        const ExtPubKey master_pub = master.ToExtPubKey();
        if (!processed.insert(master_pub).second) continue;
        for (int branch = 0; branch < (migrate_internal ? 2 : 1); ++branch) {
            FlatSigningProvider keys;
            auto desc = ParseOne(
                "combo(" + FormatExtPubKey(master_pub) + "/0h/" + std::to_string(branch) + "h/*h)", keys);
            keys.keys[master.key.DerivePubKey().ComputeKeyID()] = master.key;
            WalletDescriptor w_desc{std::shared_ptr<Descriptor>{std::move(desc)}, 0};
            w_desc.SetEnd(static_cast<int32_t>(branch == 0 ? chain.nExternalChainCounter
                                                           : chain.nInternalChainCounter));
            account(make_manager(w_desc, keys));
        }
    }

    if (!m_active_chain.seed_id.IsNull()) {
        CKey seed_key;
        if (!LookupKey(m_active_chain.seed_id, seed_key)) CHECK_NONFATAL(false);
        out.hd_master_key = MasterKeyOf(seed_key);
    }

    const auto watch_time = [&](const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(cs_provider) {
        const auto meta = m_watch_metadata.find(ScriptIdFromScript(script));
        return meta == m_watch_metadata.end() ? int64_t{0} : meta->second.nCreateTime;
    };

    // Each round takes a script still to account for and removes every
    // script of the descriptor inferred for it.
    while (!spks.empty()) {
        const CScript spk = *spks.begin();
        const int64_t creation_time = watch_time(spk);
        auto desc = InferDescriptorFromScript(spk, *GetPublicProvider(spk));
        if (!ParsesAgain(*desc)) {
            spks.erase(spk);
            continue;
        }
        std::vector<CScript> desc_spks;
        FlatSigningProvider keys;
        if (!desc->Expand(0, EMPTY_SIGNING_PROVIDER, desc_spks, keys)) CHECK_NONFATAL(false);
        std::set<CKeyID> privkeyids;
        for (const auto& [id, origin] : keys.origins)
            privkeyids.insert(id);

        if (!desc->HasAllPrivateKeys(*this) && !m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            out.watched_descriptors.push_back(DescInfo(*desc, creation_time));
            desc_spks.clear();
            FlatSigningProvider provider;
            desc->Expand(0, provider, desc_spks, provider);
        } else {
            for (const CKeyID& id : privkeyids) {
                CKey key;
                if (!LookupKey(id, key)) continue;
                keys.keys[key.DerivePubKey().ComputeKeyID()] = key;
            }
            WalletDescriptor w_desc{std::shared_ptr<Descriptor>{std::move(desc)}, creation_time};
            auto manager = make_manager(w_desc, keys);
            const auto manager_spks = manager->ListScriptPubKeys();
            desc_spks.assign(manager_spks.begin(), manager_spks.end());
            out.spendable_managers.push_back(std::move(manager));
        }
        for (const CScript& desc_spk : desc_spks) {
            const auto del_it = spks.find(desc_spk);
            CHECK_NONFATAL(del_it != spks.end());
            CHECK_NONFATAL(IsMine(desc_spk));
            spks.erase(del_it);
        }
        // A descriptor that does not cover its own script would come round
        // again forever; the leftover is reported below instead.
        if (spks.contains(spk)) break;
    }

    if (!spks.empty()) {
        const std::string bug{FormatInternalBugMessage("Error: Some output scripts were not migrated.",
                                                       std::source_location::current())};
        LogAtError("%s\n", bug);
        return util::Error{BilingualFromText(bug)};
    }

    for (const CScript& script : candidates) {
        if (!script.IsScriptHashOutput() && !script.IsWitnessV0ScriptHashOutput()) continue;
        if (owned.contains(script)) continue;
        // Without its inner script a script hash output that is not owned
        // (so not watched either) cannot be solved: skip the signing attempt.
        if (!InnerScriptKnownIn(*this, script)) continue;
        SignatureData sigdata;
        if (!CanSolveScript(script, sigdata)) continue;
        const int64_t creation_time = watch_time(script);
        auto desc = InferDescriptorFromScript(script, *GetPublicProvider(script));
        if (!desc->IsSolvable() || !ParsesAgain(*desc)) continue;
        out.solvable_descriptors.push_back(DescInfo(*desc, creation_time));
    }

    if (!batch.TxnCommit()) {
        LogAtWarning("Error generating descriptors for migration, cannot commit db transaction\n");
        // A disk that fails a write or a sync lands here; the wallet's
        // passphrase has nothing to do with it.
        return util::Error{BilingualFromText(
            tinyformat::FormatToString("Error: Unable to produce descriptors for this legacy wallet: they "
                                       "could not be committed to %s (a "
                                       "failed disk write or sync; see the log for the database's error). "
                                       "Check the disk, then migrate the "
                                       "wallet again.",
                                       file))};
    }
    return out;
}

} // namespace wallet
