#include <wallet/wallet/watchonly_export.h>

#include <common/keys/key_io.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <consensus/serialize/streams.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/random/random.h>
#include <util/strings/translation.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/backup_destination.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace wallet {
namespace {

using tinyformat::FormatBilingual;

util::Error WriteFailed()
{
    return util::Error{
        BilingualFromLiteral(TranslatableLiteral{"Error: Unable to write the exported wallet"})};
}

/** The chainless temporary wallet of the export over an in-memory database,
 *  made through the new-wallet path in a fresh context that shares only the
 *  caller's option registry, with the source's flags and disabled private
 *  keys, so it derives no keys of its own. The external-signer flag is set
 *  only after creation: created with it, the wallet would ask the signer for
 *  descriptors of its own, which would fail the export without the device
 *  and add another device's descriptors to the copy, while everything the
 *  copy holds comes from the source. */
util::Result<std::shared_ptr<CWallet>> MakeTemporaryWallet(const CWallet& source,
                                                           const WalletContext& context)
{
    WalletContext temp_context;
    temp_context.args = context.args;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> temp{CWallet::CreateFresh(
        temp_context, source.GetName() + "_watchonly_temp", MakeInMemoryWalletDatabase(),
        (source.GetWalletFlags() & ~WALLET_FLAG_EXTERNAL_SIGNER) | WALLET_FLAG_DISABLE_PRIVATE_KEYS,
        /*passphrase=*/nullptr, error, warnings)};
    if (!temp) {
        return util::Error{
            FormatBilingual(TranslatableFormat{"Error: Failed to create new watchonly wallet. %s"}, error)};
    }
    if (source.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) temp->SetWalletFlag(WALLET_FLAG_EXTERNAL_SIGNER);
    // The imports derive exactly the listed windows and no further: without
    // private keys a descriptor behind a hardened step has nothing to derive
    // beyond its cache, and a larger key pool would fail its import.
    temp->m_keypool_size = 0;
    return temp;
}

//! Step of the descriptor import: one listed descriptor into the temporary
//! wallet, activated in its listed role.
util::Result<void> ImportListedDescriptor(CWallet& temp, const WalletDescInfo& info)
{
    FlatSigningProvider dummy_keys;
    std::string parse_error;
    std::vector<std::unique_ptr<Descriptor>> descs{
        ParseDescriptorString(info.descriptor, dummy_keys, parse_error, /*require_checksum=*/true)};
    CHECK_NONFATAL(descs.size() == 1);
    CHECK_NONFATAL(dummy_keys.keys.size() == 0);
    std::shared_ptr<Descriptor> desc{std::move(descs.front())};

    int32_t range_start{0};
    int32_t range_end{0};
    if (info.range) {
        range_start = static_cast<int32_t>(info.range->first);
        range_end = static_cast<int32_t>(info.range->second);
    }
    if (!desc->IsRange()) {
        range_start = 0;
        range_end = 1;
    }
    WalletDescriptor w_desc{desc, static_cast<int64_t>(info.creation_time), range_start, range_end,
                            static_cast<int32_t>(info.next_index)};
    // Keys behind a hardened step cannot be derived from public data: the
    // copy knows exactly the keys the source derived so far.
    if (!desc->CanExpandPublicly()) w_desc.key_cache = info.cache;

    auto added{temp.AddWalletDescriptor(w_desc, dummy_keys, "", /*internal=*/false)};
    if (!added) return util::Error{util::ResultErrorMessage(added)};
    if (info.active) {
        const std::optional<OutputType> type{w_desc.descriptor->GetOutputType()};
        Assert(type.has_value());
        temp.ActivateManager(added->get().GetManagerId(), *type, info.internal.value_or(false));
    }
    return {};
}

//! A copy of the source's transaction built from its stored record and all
//! of its witness variants.
CWalletTx CopyWalletTx(const CWalletTx& wtx)
{
    DataStream record;
    record << wtx;
    return CWalletTx{deserialize, record, wtx.m_txs};
}

bool WriteAddressBook(WalletBatch& batch, const CWallet& source) EXCLUSIVE_LOCKS_REQUIRED(source.m_wallet_mutex)
{
    for (const auto& [dest, entry] : source.m_address_book) {
        const std::string address{FormatDestination(dest)};
        if (entry.purpose && !batch.WritePurpose(address, PurposeToString(*entry.purpose))) return false;
        if (entry.label && !batch.WriteName(address, *entry.label)) return false;
        for (const auto& [id, request] : entry.receive_requests) {
            if (!batch.WriteAddressReceiveRequest(dest, id, request)) return false;
        }
        if (entry.previously_spent && !batch.WriteAddressPreviouslySpent(dest, true)) return false;
    }
    return true;
}

//! Steps from the descriptors to the backup, with the temporary wallet's
//! lock held throughout.
util::Result<void> FillAndBackUp(const CWallet& source, CWallet& temp,
                                 const std::vector<WalletDescInfo>& infos, const BackupTarget& destination,
                                 const fs::path& shown) EXCLUSIVE_LOCKS_REQUIRED(source.m_wallet_mutex)
{
    AssertLockHeld(source.m_wallet_mutex);
    LockGuard temp_lock{temp.m_wallet_mutex};
    for (const WalletDescInfo& info : infos) {
        if (auto imported{ImportListedDescriptor(temp, info)}; !imported) return imported;
    }
    for (const auto& [outpoint, persistent] : source.m_locked_outpoints) {
        if (persistent && !temp.AddLockedCoin(outpoint, /*persist=*/true)) return WriteFailed();
    }

    WalletBatch batch{temp.Database()};
    if (!batch.TxnBegin()) {
        return util::Error{FormatBilingual(
            TranslatableFormat{"Error: database transaction cannot be executed for new watchonly wallet %s"},
            temp.DisplayName())};
    }
    if (!batch.WriteOrderPosNext(source.m_next_order_pos)) return WriteFailed();

    CBlockLocator locator;
    {
        WalletBatch source_batch{source.Database()};
        if (!source_batch.ReadBestBlock(locator)) {
            return util::Error{BilingualFromLiteral(
                TranslatableLiteral{"Error: Unable to read wallet's best block locator record"})};
        }
    }
    if (!batch.WriteBestBlock(locator)) {
        return util::Error{BilingualFromLiteral(
            TranslatableLiteral{"Error: Unable to write watchonly wallet best block locator record"})};
    }

    for (const auto& [txid, wtx] : source.mapWallet) {
        if (!temp.LoadWalletTx(CopyWalletTx(wtx))) {
            return util::Error{FormatBilingual(
                TranslatableFormat{"Error: Could not add tx %s to watchonly wallet"}, txid.ToReversedHex())};
        }
        if (!batch.WriteTxWithVariants(*temp.GetWalletTx(txid))) return WriteFailed();
        // What the wallet abandoned with a coinbase is taken back in the copy
        // too, what a block conflict hides an abandonment of is abandoned
        // again there when the block leaves, and a refused take-back stays
        // refused, and the wallet's.
        if (source.m_abandoned_with_coinbase.contains(txid) && !batch.WriteCoinbaseAbandoned(txid)) {
            return WriteFailed();
        }
        if (source.m_abandoned_before_conflict.contains(txid) && !batch.WriteAbandonedBeforeConflict(txid)) {
            return WriteFailed();
        }
        if (source.m_takeback_refused.contains(txid) && !batch.WriteTakeBackRefused(txid))
            return WriteFailed();
    }
    if (!WriteAddressBook(batch, source)) return WriteFailed();

    if (!batch.TxnCommit()) {
        return util::Error{BilingualFromLiteral(
            TranslatableLiteral{"Error: cannot commit db transaction for watchonly wallet export"})};
    }
    // Written unnamed in the held folder and given the destination's name
    // only while it is still free: an entry that appeared meanwhile keeps it.
    const util::Result<void> written{
        temp.BackupWalletInto(destination.folder, destination.name, destination.came_back)};
    if (!written) {
        return util::Error{BilingualFromText(
            BackupRefusalText(fs::PathToUtf8(shown), util::ResultErrorMessage(written).untranslated))};
    }
    return {};
}

} // namespace

util::Expected<std::vector<WalletDescInfo>, std::string> GetWalletDescInfos(const CWallet& wallet,
                                                                            bool export_private)
{
    std::vector<WalletDescInfo> infos;
    for (ScriptPubKeyMan* manager : wallet.AllManagers()) {
        const auto* desc_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (!desc_manager) return util::Unexpected{std::string{"Unexpected ScriptPubKey manager type."}};
        LockGuard lock{desc_manager->m_desc_lock};
        const WalletDescriptor w_desc{desc_manager->GetWalletDescriptor()};
        WalletDescInfo info;
        if (!desc_manager->FormatDescriptor(info.descriptor, export_private)) {
            return util::Unexpected{std::string{"Can't get descriptor string."}};
        }
        info.creation_time = static_cast<uint64_t>(w_desc.created_at);
        info.active = wallet.IsActiveManager(manager);
        info.internal = wallet.IsInternalScriptPubKeyMan(manager);
        if (w_desc.descriptor->IsRange()) info.range = {w_desc.m_range_start, w_desc.GetEnd()};
        info.next_index = w_desc.m_next_index;
        info.cache = w_desc.key_cache;
        infos.push_back(std::move(info));
    }
    return infos;
}

util::Result<std::string> ExportWatchOnlyWallet(const CWallet& wallet, const fs::path& destination,
                                                WalletContext& context)
{
    if (destination.empty()) {
        return util::Error{
            BilingualFromLiteral(TranslatableLiteral{"Error: Export destination cannot be empty"})};
    }
    const auto exists_error{[&] {
        return util::Error{
            FormatBilingual(TranslatableFormat{"Error: Export destination '%s' already exists"},
                            fs::PathToUtf8(destination))};
    }};
    // A relative destination is taken from the node's working folder, as
    // every file path a caller gives is; the answer names the path written.
    std::error_code ec;
    const fs::path target{fs::absolute(destination, ec)};
    if (ec) {
        return util::Error{FormatBilingual(TranslatableFormat{"Error: Could not create file '%s': %s"},
                                           fs::PathToUtf8(destination), ec.message())};
    }
    // Anything at the name, a link that leads nowhere included, is refused.
    if (fs::exists(fs::symlink_status(target, ec))) return exists_error();
    // A folder that cannot be opened (not there) takes no new file.
    if (const compat::HeldFolder parent{compat::HeldFolder::Reach(fs::PathToUtf8(target.parent_path()))};
        !parent.IsOpen()) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Cannot write %s: its folder '%s' cannot be opened: %s. Choose another path.",
            fs::PathToUtf8(destination), fs::PathToUtf8(target.parent_path()), SystemErrorText(errno)))};
    }
    // The destination's folder is looked up once and held, and refused where
    // no backup may go: another node's data folder, a file or folder this
    // node keeps, a lock file's name, a wallet's database file.
    util::Result<BackupTarget> held{HoldBackupDestination(context, wallet, target)};
    if (!held) return util::Error{util::ResultErrorMessage(held)};
    if (held->came_back.judged) return exists_error();

    auto infos{GetWalletDescInfos(wallet, /*export_private=*/false)};
    if (!infos) return util::Error{BilingualFromText(infos.error())};
    if (infos->empty()) {
        return util::Error{
            BilingualFromLiteral(TranslatableLiteral{"Error: Wallet has no descriptors to export"})};
    }

    auto temp{MakeTemporaryWallet(wallet, context)};
    if (!temp) return util::Error{util::ResultErrorMessage(temp)};
    if (auto filled{FillAndBackUp(wallet, **temp, *infos, *held, target)}; !filled) {
        return util::Error{util::ResultErrorMessage(filled)};
    }
    return fs::PathToUtf8(target);
}

} // namespace wallet
