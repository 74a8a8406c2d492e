// The step of a legacy wallet's migration that changes the wallet's own
// records: the new descriptor managers go in, the legacy key records go,
// and the transactions and address-book entries are sorted between this
// wallet and the watch-only and solvables wallets made beside it. Runs
// inside the caller's database transaction, so that nothing of it reaches
// the file unless every step succeeded.
#include <wallet/wallet/wallet.h>

#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <consensus/serialize/streams.h>
#include <util/base/check.h>
#include <util/strings/translation.h>
#include <wallet/scriptpubkeyman/legacy_spkm.h>

#include <optional>
#include <set>
#include <source_location>
#include <vector>

namespace wallet {

namespace {

bilingual_str Translatable(const char* text) { return BilingualFromLiteral(TranslatableLiteral{text}); }

template<typename... Args> bilingual_str TranslatableText(const char* format, const Args&... args)
{
    return tinyformat::FormatBilingual(TranslatableFormat{format}, args...);
}

/** One extra wallet with the batch of its open transaction. */
struct ExtraWallet
{
    CWallet& wallet;
    WalletBatch& batch;
};

/** Opens a batch on the extra wallet's database and begins its
 *  transaction; null when it cannot begin. */
std::unique_ptr<WalletBatch> BeginExtraBatch(CWallet& extra)
{
    auto batch = std::make_unique<WalletBatch>(extra.Database());
    if (!batch->TxnBegin()) return nullptr;
    return batch;
}

/** Whether the transaction pays `wallet` or spends one of its outputs. */
bool TouchesWallet(const CWallet& wallet, const CTransaction& tx)
{
    return wallet.IsMineTransaction(tx) || wallet.SpendsWalletOutput(tx);
}

/** Copies the wallet transaction (its stored value and every variant) into
 *  `target` and writes the copy's records through `batch`. */
util::Result<void> CopyTxInto(CWallet& target, WalletBatch& batch, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(target.m_wallet_mutex)
{
    DataStream stored;
    stored << wtx;
    CWalletTx copy{deserialize, stored, wtx.m_txs};
    Assert(copy.m_txs.contains(copy.GetWitnessHash()));
    const Txid txid = copy.GetHash();
    if (!target.LoadWalletTx(std::move(copy))) {
        return util::Error{TranslatableText("Error: Could not add watchonly tx %s to watchonly wallet",
                                            txid.HexText())};
    }
    // The write's result does not stop the migration: the copy is in memory
    // and a failed commit later aborts everything.
    if (const CWalletTx* inserted = target.GetWalletTx(txid)) (void)batch.WriteTxWithVariants(*inserted);
    return {};
}

/** Makes `target`'s entry for `dest` equal to `entry` and writes it. */
void CopyAddressBookEntry(CWallet& target, WalletBatch& batch, const CTxDestination& dest,
                          const AddressBookEntry& entry) EXCLUSIVE_LOCKS_REQUIRED(target.m_wallet_mutex)
{
    target.m_address_book[dest] = entry;
    target.MarkBalancesDirty();
    const std::string address = FormatDestination(dest);
    if (entry.purpose) (void)batch.WritePurpose(address, PurposeToString(*entry.purpose));
    if (entry.label) (void)batch.WriteName(address, *entry.label);
    for (const auto& [id, request] : entry.receive_requests)
        (void)batch.WriteAddressReceiveRequest(dest, id, request);
    if (entry.previously_spent) (void)batch.WriteAddressPreviouslySpent(dest, true);
}

} // namespace

util::Result<void> CWallet::ApplyMigrationData(WalletBatch& batch, MigrationData& data)
{
    LockGuard lock{m_wallet_mutex};
    LegacyDataSPKM* legacy = FindLegacyDataSPKM();
    if (legacy == nullptr) {
        return util::Error{BilingualFromText(
            FormatInternalBugMessage("Error: Legacy wallet data missing", std::source_location::current()))};
    }

    const bool has_spendable_material = !data.spendable_managers.empty() || data.hd_master_key.key.IsValid();

    // Scripts the legacy data knew without owning them: receive entries of
    // these have no wallet to go to and are dropped.
    std::set<CTxDestination> not_migrated;
    for (const CScript& script : legacy->ForeignScriptPubKeys()) {
        CTxDestination dest;
        if (DestinationFromScript(script, dest)) not_migrated.insert(dest);
    }

    for (auto& manager : data.spendable_managers) {
        const uint256 id = manager->GetManagerId();
        if (m_spk_managers.contains(id)) {
            return util::Error{Translatable(
                "Error: Duplicate descriptors created during migration. Your wallet may be corrupted.")};
        }
        AddManager(id, std::move(manager));
    }
    data.spendable_managers.clear();

    if (!legacy->DeleteLegacyRecords(batch)) {
        return util::Error{Translatable("Error: cannot remove legacy wallet records")};
    }
    // The legacy data holder goes, and with it the active entries that
    // pointed at it.
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();
    m_spk_managers.erase(LegacyDataSPKM::LegacyManagerId());
    legacy = nullptr;

    SetWalletFlagWithDB(batch, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);

    if (has_spendable_material && !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (data.hd_master_key.key.IsValid()) {
            SetupManagersFromMasterKey(batch, data.hd_master_key);
        } else {
            SetupManagersFromNewSeed(batch);
        }
    }

    // A wallet without a best block gives the extra wallets an empty one.
    CBlockLocator best_block;
    (void)batch.ReadBestBlock(best_block);

    // The output index follows the new managers only.
    m_wallet_outputs.clear();
    MarkBalancesDirty();
    for (const auto& [txid, wtx] : mapWallet)
        RefreshTxOutputs(wtx);

    std::unique_ptr<WalletBatch> watchonly_batch;
    if (data.watchonly_target) {
        CWallet& watchonly = *data.watchonly_target;
        watchonly_batch = BeginExtraBatch(watchonly);
        if (!watchonly_batch) {
            return util::Error{TranslatableText("Error: database transaction cannot be executed for wallet %s",
                                                watchonly.GetName())};
        }
        LockGuard watchonly_lock{watchonly.m_wallet_mutex};
        watchonly.m_next_order_pos = m_next_order_pos;
        (void)watchonly_batch->WriteOrderPosNext(m_next_order_pos);
        if (!watchonly_batch->WriteBestBlock(best_block)) {
            return util::Error{Translatable("Error: Unable to write watchonly wallet best block locator record")};
        }
    }
    std::unique_ptr<WalletBatch> solvables_batch;
    if (data.solvables_target) {
        CWallet& solvables = *data.solvables_target;
        solvables_batch = BeginExtraBatch(solvables);
        if (!solvables_batch) {
            return util::Error{TranslatableText("Error: database transaction cannot be executed for wallet %s",
                                                solvables.GetName())};
        }
        if (!solvables_batch->WriteBestBlock(best_block)) {
            return util::Error{Translatable("Error: Unable to write solvable wallet best block locator record")};
        }
    }

    // Order position order: a spend is visited after the transaction whose
    // output it spends was copied, so the watch-only wallet recognises it.
    std::vector<Txid> txids_to_delete;
    for (const auto& [pos, wtx_ptr] : m_tx_by_order) {
        const CWalletTx& wtx = *wtx_ptr;
        const bool mine = TouchesWallet(*this, *wtx.GetTx());
        if (data.watchonly_target) {
            CWallet& watchonly = *data.watchonly_target;
            LockGuard watchonly_lock{watchonly.m_wallet_mutex};
            if (TouchesWallet(watchonly, *wtx.GetTx())) {
                if (auto copied = CopyTxInto(watchonly, *watchonly_batch, wtx); !copied) return copied;
                if (!mine) {
                    txids_to_delete.push_back(wtx.GetHash());
                    continue;
                }
            }
        }
        if (!mine) {
            return util::Error{
                TranslatableText("Error: Transaction %s in wallet cannot be identified to belong to migrated wallets",
                                 wtx.GetHash().HexText())};
        }
        // What changed in memory reaches the new file; the variant records
        // stay as they are.
        (void)batch.WriteTx(wtx);
    }
    if (!txids_to_delete.empty()) {
        if (auto removed = RemoveTxs(batch, txids_to_delete); !removed) {
            return util::Error{BilingualConcat(TranslatableLiteral{"Error: Could not delete watchonly transactions. "},
                                               util::ResultErrorMessage(removed))};
        }
    }

    std::vector<ExtraWallet> extras;
    if (data.watchonly_target) extras.push_back({*data.watchonly_target, *watchonly_batch});
    if (data.solvables_target) extras.push_back({*data.solvables_target, *solvables_batch});

    std::vector<CTxDestination> destinations_to_delete;
    for (const auto& [dest, entry] : m_address_book) {
        const bool transfer = entry.purpose == AddressPurpose::RECEIVE && !IsMineDestination(dest);
        bool copied = false;
        for (ExtraWallet& extra : extras) {
            LockGuard extra_lock{extra.wallet.m_wallet_mutex};
            if (transfer && !extra.wallet.IsMineDestination(dest)) continue;
            CopyAddressBookEntry(extra.wallet, extra.batch, dest, entry);
            copied = true;
            if (transfer) {
                destinations_to_delete.push_back(dest);
                break;
            }
        }
        if (transfer && !copied) {
            if (!not_migrated.contains(dest)) {
                return util::Error{
                    Translatable("Error: Address book data in wallet cannot be identified to belong to migrated wallets")};
            }
            destinations_to_delete.push_back(dest);
        }
    }

    for (ExtraWallet& extra : extras) {
        if (!extra.batch.TxnCommit()) {
            return util::Error{
                TranslatableText("Error: Unable to write data to disk for wallet %s", extra.wallet.GetName())};
        }
    }

    for (const CTxDestination& dest : destinations_to_delete) {
        if (!DelAddressBookWithDB(batch, dest)) {
            return util::Error{Translatable("Error: Unable to remove watchonly address book data")};
        }
    }

    if (!has_spendable_material) {
        if (!m_address_book.empty()) {
            return util::Error{Translatable("Error: Not all address book records were migrated")};
        }
        // The moved transactions leave memory only when the caller commits,
        // so they do not count as left behind.
        if (mapWallet.size() > txids_to_delete.size()) {
            return util::Error{Translatable("Error: Not all transaction records were migrated")};
        }
    }
    return {};
}

} // namespace wallet
