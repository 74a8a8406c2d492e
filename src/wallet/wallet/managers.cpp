// The wallet's script-pubkey managers: ownership, the active manager of
// each output type and side, the script cache and the aggregate queries.
#include <wallet/wallet/wallet.h>

#include <common/script/sign.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/db/write_failure.h>
#include <wallet/external_signer_scriptpubkeyman/external_signer_scriptpubkeyman.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/loadable_range.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace wallet {

namespace {
//! The output types in the order every walk uses.
constexpr std::array<OutputType, 4> WALKED_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                                 OutputType::BECH32, OutputType::BECH32M};

const char* BoolText(bool value) { return value ? "true" : "false"; }
} // namespace

void CWallet::AddManager(const uint256& id, std::unique_ptr<ScriptPubKeyMan> manager)
{
    // LoadDescriptorManager calls in here with m_wallet_mutex already held, so the mutex has to be
    // one that the same thread can lock again.
    LockGuard lock{m_wallet_mutex};
    // Replacing a manager would leave its pointers in the script cache and
    // the active maps.
    CHECK_NONFATAL(!m_spk_managers.contains(id));
    // Read before the move: the std::move below leaves the local pointer null.
    const int64_t created = manager->GetCreationTime();
    m_spk_managers.emplace(id, std::move(manager));
    LowerBirthTime(created);
}

void CWallet::LoadDescriptorManager(const uint256& id, WalletDescriptor& descriptor,
                                    const DescriptorScriptPubKeyMan::KeyMap& keys,
                                    const DescriptorScriptPubKeyMan::CryptedKeyMap& crypted_keys,
                                    PreparedWindow* window)
{
    // Taken before the manager's lock, which its construction holds while
    // registering the cached scripts with the wallet.
    LockGuard lock{m_wallet_mutex};
    // Held through the base type, since the wallet's flag picks one of two classes that are built
    // from the same arguments.
    std::unique_ptr<ScriptPubKeyMan> manager;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        manager = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, id, descriptor, m_keypool_size, keys,
                                                                  crypted_keys, window);
    } else {
        manager = std::make_unique<DescriptorScriptPubKeyMan>(*this, id, descriptor, m_keypool_size, keys,
                                                              crypted_keys, window);
    }
    // Construction comes first, so the manager's cached scripts are registered with the wallet
    // before its id is found in m_spk_managers.
    AddManager(id, std::move(manager));
}

// Null for an unknown id. The pointer is borrowed: m_spk_managers owns the manager, and the
// pointer is good only while that entry stays.
ScriptPubKeyMan* CWallet::ManagerById(const uint256& id) const
{
    const auto it = m_spk_managers.find(id);
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

std::set<ScriptPubKeyMan*> CWallet::AllManagers() const
{
    // A set of pointers is ordered by address, so a walk over it does not follow the order of the
    // ids.
    std::set<ScriptPubKeyMan*> all;
    for (const auto& [id, manager] : m_spk_managers)
        all.insert(manager.get());
    return all;
}

std::set<ScriptPubKeyMan*> CWallet::ActiveManagers() const
{
    // A manager can fill several slots, for example two output types on one side. The set keeps it
    // once, so callers that top up or count addresses visit it a single time.
    std::set<ScriptPubKeyMan*> active;
    for (const auto* side : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const OutputType type : WALKED_TYPES) {
            // A type without an active manager adds nothing, so the result holds no null pointer.
            if (const auto it = side->find(type); it != side->end()) active.insert(it->second);
        }
    }
    return active;
}

ScriptPubKeyMan* CWallet::ActiveManagerFor(OutputType type, bool internal) const
{
    const auto& side = internal ? m_internal_spk_managers : m_external_spk_managers;
    const auto it = side.find(type);
    return it == side.end() ? nullptr : it->second;
}

bool CWallet::IsActiveManager(ScriptPubKeyMan* manager) const { return ActiveManagers().contains(manager); }

// Tells three cases apart: empty for a manager that is not active, true for the one in the
// internal slot of its own output type, false for any other active one.
std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* manager) const
{
    if (!IsActiveManager(manager)) return std::nullopt;
    auto* descriptor_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
    if (!descriptor_manager)
        throw std::runtime_error("IsInternalScriptPubKeyMan: unexpected ScriptPubKeyMan type.");
    std::optional<OutputType> type;
    {
        // The lock covers only the copying of the type and is released before the active maps are
        // looked at.
        LockGuard lock{descriptor_manager->m_desc_lock};
        type = descriptor_manager->GetWalletDescriptor().descriptor->GetOutputType();
    }
    // A damaged file can make a descriptor without an output type active:
    // the command asking fails, not the node.
    if (!type) throw std::runtime_error("IsInternalScriptPubKeyMan: active ScriptPubKeyMan without an output type.");
    return ActiveManagerFor(*type, /*internal=*/true) == manager;
}

// A linear walk over the managers, inactive ones included, that returns the first match in the
// order of the map, or null when none matches.
DescriptorScriptPubKeyMan* CWallet::DescriptorManagerFor(WalletDescriptor& descriptor) const
{
    for (const auto& [id, manager] : m_spk_managers) {
        auto* descriptor_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get());
        if (descriptor_manager && descriptor_manager->MatchesWalletDescriptor(descriptor))
            return descriptor_manager;
    }
    return nullptr;
}

void CWallet::ConnectManagerNotifiers()
{
    // Covers only the managers active at the moment of the call; one activated later gets no slots
    // from here. The slots capture this wallet, which also owns the managers that fire them.
    for (ScriptPubKeyMan* manager : ActiveManagers()) {
        manager->NotifyAddressAvailabilityChanged.attach_slot([this] { NotifyCanProvideAddressesChanged(); });
        manager->NotifyBirthTimeChanged.attach_slot(
            [this](ScriptPubKeyMan*, int64_t time) { LowerBirthTime(time); });
    }
}

void CWallet::RegisterManagerScripts(const std::set<CScript>& scripts, ScriptPubKeyMan* manager)
{
    // try_emplace returns the list already kept for a script or inserts an empty one, so both
    // cases end in the same push_back. Managers stay in the order they registered, which
    // SolvingProviderForScript depends on when it takes the first.
    LockGuard lock{m_wallet_mutex};
    for (const CScript& script : scripts)
        m_script_to_managers.try_emplace(script).first->second.push_back(manager);
    // What IsMine answers changed: trust follows the owned parents. The
    // output table changes only through its own notes.
    MarkBalanceResultsDirty();
}

util::Result<void> CWallet::CheckRecordRange(const uint256& manager_id, const RecordRange& range)
{
    LockGuard lock{m_wallet_mutex};
    const ScriptPubKeyMan* manager{ManagerById(manager_id)};
    // An unknown id gives a null manager and counts as inactive. The const_cast only matches the
    // key type of the set; nothing is changed through the pointer.
    const bool active{manager && ActiveManagers().contains(const_cast<ScriptPubKeyMan*>(manager))};
    return CheckWrittenPositions(*this, RecordChange{manager_id, range, active, std::nullopt});
}

void CWallet::BeforeManagerChange(const DescriptorScriptPubKeyMan& manager)
{
    LockGuard lock{m_wallet_mutex};
    // Without a checkpoint there is nothing to save. With one, this has to run ahead of the
    // change, or the state handed over would already be the new one.
    if (m_memory_checkpoint) m_memory_checkpoint->SaveManager(manager);
}

// Takes the manager out of the list of each script it names now. The caller must hold the wallet
// mutex, as this method does not lock it itself.
void CWallet::UnregisterManagerScripts(ScriptPubKeyMan* manager)
{
    AssertLockHeld(m_wallet_mutex);
    for (const CScript& script : manager->ListScriptPubKeys()) {
        const auto it = m_script_to_managers.find(script);
        if (it == m_script_to_managers.end()) continue;
        ScriptManagers& listed = it->second;
        listed.erase(std::remove(listed.begin(), listed.end(), manager), listed.end());
        // No empty list may stay in the cache: SolvingProviderForScript calls front() on whatever
        // list it finds, which is undefined for an empty one.
        if (listed.empty()) m_script_to_managers.erase(it);
    }
}

// ---- Activation ------------------------------------------------------------

void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToReversedHex(),
                    OutputTypeName(type), BoolText(internal));
    // at() throws for an id that was never added, before either active map is touched.
    ScriptPubKeyMan* manager = m_spk_managers.at(id).get();
    auto& side = internal ? m_internal_spk_managers : m_external_spk_managers;
    auto& other = internal ? m_external_spk_managers : m_internal_spk_managers;
    // Replaces whichever manager held this slot. The old one stays in m_spk_managers and is merely
    // no longer active there.
    side[type] = manager;
    // One manager must not serve both sides of a type. If it was the external BECH32 manager and
    // is now made internal, its external slot is emptied; a different manager in that slot stays.
    if (const auto it = other.find(type); it != other.end() && it->second == manager) other.erase(it);
    NotifyCanProvideAddressesChanged();
}

void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type,
                                             bool internal)
{
    // The record is written before the maps change, so a failed write throws while memory still
    // shows the old active manager.
    if (!batch.WriteActiveScriptPubKeyMan(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error("AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed");
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

void CWallet::ActivateManager(const uint256& id, OutputType type, bool internal)
{
    // Made active, a record is counted with its top-up at load, and the one
    // it replaces without: a file that would then no longer load is refused
    // before the record is written.
    if (const auto* manager = dynamic_cast<const DescriptorScriptPubKeyMan*>(ManagerById(id))) {
        // The range is the one the manager has published, marked active even though it is not yet,
        // so the check judges the file as it would be after this activation.
        RecordChange change{id, manager->PublishedRange(), /*active=*/true, std::nullopt};
        // Activating the manager that already holds the slot deactivates nobody. Otherwise the
        // holder's id goes along, so that its record is judged as an inactive one in the same
        // check.
        if (const ScriptPubKeyMan* current = ActiveManagerFor(type, internal); current && current->GetManagerId() != id)
            change.deactivated = current->GetManagerId();
        if (util::Result<void> loadable = CheckWrittenPositions(*this, change); !loadable)
            throw std::runtime_error("Error: " + util::ResultErrorMessage(loadable).untranslated);
    }
    Assert(static_cast<bool>(m_database));
    WalletBatch batch{*m_database};
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    auto& side = internal ? m_internal_spk_managers : m_external_spk_managers;
    // Acts only when this id is the one in the slot. A request naming another manager leaves both
    // the record and the map as they are.
    if (const auto it = side.find(type); it != side.end() && it->second->GetManagerId() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToReversedHex(),
                        OutputTypeName(type), BoolText(internal));
        Assert(static_cast<bool>(m_database));
        WalletBatch batch{*m_database};
        // Erased from the database first: if that fails, the exception leaves the manager active
        // in memory too, in step with its record.
        if (!batch.EraseActiveScriptPubKeyMan(static_cast<uint8_t>(type), internal)) {
            throw std::runtime_error("DeactivateScriptPubKeyMan: erasing active ScriptPubKeyMan id failed");
        }
        side.erase(it);
    }
    // Sent even when the slot held another manager and nothing was erased.
    NotifyCanProvideAddressesChanged();
}

// ---- Ownership and solving ---------------------------------------------------

bool CWallet::IsMine(const CScript& script) const
{
    const ScriptManagers* listed = m_script_to_managers.FindValue(script);
    if (!listed) return false;
    // The cache only narrows the search to managers that listed the script; each of them still
    // decides for itself, and one yes is enough.
    return std::any_of(listed->begin(), listed->end(),
                       [&script](const ScriptPubKeyMan* manager) { return manager->IsMine(script); });
}

bool CWallet::IsMineDestination(const CTxDestination& dest) const
{
    return IsMine(ScriptForDestination(dest));
}

bool CWallet::IsMineTransaction(const CTransaction& tx) const
{
    // One owned output makes the whole transaction count; a transaction without such an output
    // gives false, whatever its inputs spend.
    return std::any_of(tx.vout.begin(), tx.vout.end(),
                       [this](const CTxOut& out) { return IsMineTxOut(out); });
}

bool CWallet::IsMineOutpoint(const COutPoint& outpoint) const
{
    const CWalletTx* wtx = GetWalletTx(outpoint.hash);
    // Both tests must precede the lookup below: an unknown transaction has no outputs to read, and
    // an index equal to the output count is already past the end. With two outputs, n may be 0 or
    // 1.
    if (!wtx || outpoint.n >= wtx->GetTx()->vout.size()) return false;
    return IsMine(wtx->GetTx()->vout[outpoint.n].scriptPubKey);
}

std::set<ScriptPubKeyMan*> CWallet::ManagersForScript(const CScript& script) const
{
    // FindValue only looks, so asking about a foreign script adds no entry to the cache; the
    // answer is then an empty set.
    const ScriptManagers* listed = m_script_to_managers.FindValue(script);
    if (!listed) return {};
    return {listed->begin(), listed->end()};
}

std::unique_ptr<SigningProvider> CWallet::SolvingProviderForScript(const CScript& script) const
{
    SignatureData sigdata;
    return SolvingProviderForScript(script, sigdata);
}

std::unique_ptr<SigningProvider> CWallet::SolvingProviderForScript(const CScript& script,
                                                                   SignatureData&) const
{
    const ScriptManagers* listed = m_script_to_managers.FindValue(script);
    if (!listed) return nullptr;
    // When several managers list the script, only the one registered first is asked. The list has
    // at least one element, because UnregisterManagerScripts drops emptied ones.
    return listed->front()->GetPublicProvider(script);
}

std::vector<WalletDescriptor> CWallet::DescriptorsForScript(const CScript& script) const
{
    std::vector<WalletDescriptor> descriptors;
    for (ScriptPubKeyMan* manager : ManagersForScript(script)) {
        if (auto* descriptor_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(manager)) {
            // Each manager's descriptor is copied under that manager's own lock, taken for one
            // manager at a time.
            LockGuard lock{descriptor_manager->m_desc_lock};
            descriptors.push_back(descriptor_manager->GetWalletDescriptor());
        }
    }
    return descriptors;
}

// ---- Aggregates ----------------------------------------------------------------

bool CWallet::CanProduceAddresses(bool internal) const
{
    LockGuard lock{m_wallet_mutex};
    if (m_spk_managers.empty()) return false;
    // One output type that can still give an address on the asked side is enough. A type with no
    // active manager counts as unable, not as an error.
    return std::any_of(WALKED_TYPES.begin(), WALKED_TYPES.end(), [&](OutputType type) {
        const ScriptPubKeyMan* manager = ActiveManagerFor(type, internal);
        return manager && manager->CanProvideAddresses(internal);
    });
}

// Works out the range each active descriptor manager would have after a refill to this size,
// without deriving or writing anything, and asks whether a file with those ranges would be
// accepted.
util::Result<void> CWallet::CheckRefill(unsigned int size)
{
    LockGuard lock{m_wallet_mutex};
    const uint64_t target{RefillSize(size)};
    std::vector<RecordChange> changes;
    for (ScriptPubKeyMan* manager : ActiveManagers()) {
        const auto* descriptors = dynamic_cast<const DescriptorScriptPubKeyMan*>(manager);
        if (!descriptors) continue;
        // The end each top-up leaves.
        RecordRange range{descriptors->PublishedRange()};
        range.end = DescriptorScriptPubKeyMan::RecordTopUpEnd(range, target);
        changes.push_back(RecordChange{manager->GetManagerId(), range, /*active=*/true, std::nullopt});
    }
    // All the ranges go into one call, so they are judged together as the refill would leave them,
    // not one by one against the old state of the others.
    return CheckWrittenPositions(*this, changes);
}

unsigned int CWallet::RefillSize(unsigned int size) const
{
    // Zero stands for the wallet's configured keypool size; any other value is taken as given.
    if (size != 0) return size;
    return static_cast<unsigned int>(
        std::clamp<int64_t>(m_keypool_size, 0, std::numeric_limits<unsigned int>::max()));
}

bool CWallet::RefillKeyPool(unsigned int size)
{
    LockGuard lock{m_wallet_mutex};
    // Taken once, so that the look for work and the top-up below go over the same managers.
    const auto active = ActiveManagers();
    // With nothing to derive the stored records are those in memory (every
    // change of a window's index writes its record), and a refill, as at
    // each unlock, writes nothing.
    if (std::none_of(active.begin(), active.end(), [size](ScriptPubKeyMan* manager) {
            auto* descriptors = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
            // A manager of another kind cannot be asked whether it has work, so it counts as
            // having some. With no active manager at all, none_of is true and the refill succeeds
            // at once.
            return !descriptors || descriptors->HasTopUpWork(size);
        })) {
        return true;
    }
    if (!m_database) {
        bool all = true;
        // The top-up stands left of the && so that it runs for each manager. With `all` first, one
        // failure would skip the managers after it.
        for (ScriptPubKeyMan* manager : active)
            all = manager->TopUpKeys(size) && all;
        return all;
    }
    // Every active descriptor manager tops up inside one database
    // transaction: one synced write for the wallet, not one per manager.
    WalletBatch batch{Database()};
    // Nothing has been topped up yet when the transaction cannot begin, so false is the whole
    // answer.
    if (!batch.TxnBegin()) return false;
    bool all = true;
    for (ScriptPubKeyMan* manager : active) {
        auto* descriptors = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
        // Descriptor managers write through the open batch. As above, a failure is remembered
        // without stopping the walk: results of false and then true still run both and return
        // false.
        all = (descriptors ? descriptors->TopUpWithDB(batch, size) : manager->TopUpKeys(size)) && all;
    }
    // Reached even when a manager failed, so what the others wrote is kept. A failed commit
    // throws, which sets it apart from the false that reports a manager's own failure.
    if (!batch.TxnCommit()) {
        throw std::runtime_error(tinyformat::FormatToString(
            "Error during descriptors keypool top up. Cannot commit changes for wallet [%s]%s", DisplayName(),
            WriteFailureNote(Database())));
    }
    return all;
}

bool CWallet::AllActiveRangedHD() const
{
    const auto active = ActiveManagers();
    // Needed because all_of is true for an empty range: a wallet with no active manager would
    // otherwise count as ranged and HD.
    if (active.empty()) return false;
    return std::all_of(active.begin(), active.end(),
                       [](const ScriptPubKeyMan* m) { return m->IsRangedHD(); });
}

unsigned int CWallet::UnusedAddressCount() const
{
    unsigned int count = 0;
    // Goes over the set, so a manager active in several slots adds its addresses once.
    for (const ScriptPubKeyMan* manager : ActiveManagers())
        count += manager->CountUnusedAddresses();
    return count;
}

unsigned int CWallet::ExternalUnusedAddressCount() const
{
    unsigned int count = 0;
    // Goes over the slots of the external map instead of a set, so a manager listed under two
    // types is added for each of them.
    for (const auto& [type, manager] : m_external_spk_managers)
        count += manager->CountUnusedAddresses();
    return count;
}

bool CWallet::AnyManagerHasEncryptedKeys() const
{
    // Inactive managers are asked too, since a manager that lost its slot stays in the wallet with
    // its keys.
    const auto all = AllManagers();
    return std::any_of(all.begin(), all.end(),
                       [](const ScriptPubKeyMan* m) { return m->HasEncryptedKeys(); });
}

} // namespace wallet
