/*
 * Lets callers work with one CWallet through the interfaces::Wallet abstraction, turning the
 * wallet's internal records into plain structs. MakeWallet builds the adapter, and
 * HandleLoadWallet builds one for a wallet reported as loaded; the adapter shares ownership of its
 * CWallet. Methods either forward straight to the wallet and its helpers, or first take
 * m_wallet_mutex so that several reads describe the same state. The Make functions fill their
 * records under that lock. Spending is split into separate calls, create and then commit, with a
 * signing call in between for fee bumps. Notifications run the other way, from the wallet's
 * signals to callbacks attached by the handle methods.
 */
#include <wallet/interfaces/wallet.h>

#include <common/script/signingprovider.h>
#include <consensus/script/script.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/feebumper/feebumper.h>
#include <wallet/spend/available.h>
#include <wallet/spend/drivers.h>
#include <wallet/wallet/backup_destination.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/watchonly_export.h>
#include <wallet/walletdb/walletdb.h>

#include <exception>
#include <mutex>
#include <utility>

namespace wallet {
namespace {

//! Outputs whose script can never be spent never expire either.
constexpr size_t MAX_SPENDABLE_SCRIPT_SIZE{10000};

// Both conditions matter: a transaction with two inputs is not a coinbase even if its first
// prevout is null. The size test also comes first so that vin[0] is not read from an empty list.
bool IsCoinbaseTx(const CTransaction& tx) { return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull(); }

//! The caller may or may not hold the (re-entrant) wallet lock.
interfaces::WalletTx MakeWalletTx(CWallet& wallet, const CWalletTx& wtx)
{
    // Taken here as well because getWalletTxs, getWalletTx and getWalletTxDetails call in with the
    // lock already held; this second acquisition relies on the mutex being re-entrant.
    LockGuard lock{wallet.m_wallet_mutex};
    interfaces::WalletTx result;
    result.tx = wtx.GetTx();
    // One flag per input, in input order, so txin_is_mine[i] belongs to vin[i].
    for (const CTxIn& txin : result.tx->vin)
        result.txin_is_mine.push_back(InputSpendsWalletOutput(wallet, txin));
    for (const CTxOut& txout : result.tx->vout) {
        // Each pass appends exactly one element to all four txout vectors, so index i means the
        // same output in each of them. Skipping an append for some output would shift the entries
        // of those after it.
        result.txout_is_mine.push_back(wallet.IsMineTxOut(txout));
        result.txout_is_change.push_back(IsChangeOutput(wallet, txout));
        // The slot is added before the script is examined, so an output without an extractable
        // destination still takes its place in txout_address.
        CTxDestination& dest{result.txout_address.emplace_back()};
        // The ownership of the address is asked only when a destination was found; otherwise the
        // flag is false. It is separate from txout_is_mine, which judges the whole output rather
        // than its address.
        result.txout_address_is_mine.push_back(DestinationFromScript(txout.scriptPubKey, dest) &&
                                               wallet.IsMineDestination(dest));
    }
    result.credit = CachedWalletTxCredit(wallet, wtx, /*avoid_reuse=*/true);
    result.debit = CachedWalletTxDebit(wallet, wtx, /*avoid_reuse=*/true);
    result.change = CachedWalletTxChange(wallet, wtx);
    result.time = wtx.GetEffectiveTime();
    const WalletTxExtras& extras = wtx.Extras();
    result.from = extras.m_from;
    result.message = extras.m_message;
    result.comment = extras.m_comment;
    result.comment_to = extras.m_to;
    result.is_coinbase = IsCoinbaseTx(*result.tx);
    return result;
}

//! The caller holds the wallet lock.
interfaces::WalletTxStatus MakeWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    interfaces::WalletTxStatus result;
    // Only these two states name a block. For a conflicted transaction the height is that of the
    // conflicting block, not of one containing this transaction. In every other state block_height
    // keeps the default of the struct.
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
        result.block_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) {
        result.block_height = conflicted->conflicting_block_height;
    }
    result.blocks_to_maturity = wallet.TxBlocksToMaturity(wtx);
    result.depth = wallet.TxConfirmationDepth(wtx);
    result.time_received = wtx.m_time_received;
    result.lock_time = wtx.GetTx()->nLockTime;
    result.is_trusted = IsWalletTxTrusted(wallet, wtx);
    result.is_abandoned = wtx.isAbandoned();
    result.is_coinbase = IsCoinbaseTx(*wtx.GetTx());
    result.is_confirmed = wtx.isConfirmed();
    return result;
}

//! The expiry fields of an output that expires into the recycle pool.
void FillWalletTxOutExpiry(const CWallet& wallet, interfaces::WalletTxOut& out)
{
    // Each early return leaves both expiry fields unset, which is how a caller tells that no
    // expiry applies: no chain attached, no expiry rule reported by the chain, an output not yet
    // confirmed, or an unspendable script.
    if (!wallet.HaveChain()) return;
    const std::optional<int> expiry_blocks{wallet.chain().getOutputExpiryBlocks()};
    if (!expiry_blocks || out.depth <= 0) return;
    const CScript& script{out.txout.scriptPubKey};
    // The empty check guards the read of script[0]. The size limit is inclusive: a script of 10000
    // bytes still gets an expiry, one of 10001 does not.
    if ((!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SPENDABLE_SCRIPT_SIZE) return;
    const int last_height{wallet.GetLastBlockHeight()};
    Assert(last_height >= 0);
    // With an expiry of 100 blocks, an output at depth 1 has 100 - 1 + 1 = 100 blocks left, at
    // depth 100 it has 1, and at depth 101 it has 0. Beyond that the count goes negative and is
    // not clamped. Widening to int64_t first keeps the arithmetic out of int range limits.
    out.blocks_until_expiry = int64_t{*expiry_blocks} - out.depth + 1;
    // The height does not move as the chain grows, because depth rises together with the last
    // height. An output confirmed in block 500 with an expiry of 100 gives 500 + 100 = 600 at
    // depth 1, and 509 + 91 = 600 at depth 10.
    out.expiry_height = last_height + *out.blocks_until_expiry;
}

// Builds the record from a wallet transaction and an output index. The caller passes the depth it
// has already computed, which getCoins also needs for its own check.
interfaces::WalletTxOut MakeWalletTxOut(const CWallet& wallet, const CWalletTx& wtx, unsigned int n,
                                        int depth) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    interfaces::WalletTxOut result;
    // at() throws for an index past the last output, so callers check n first, as getCoins does.
    result.txout = wtx.GetTx()->vout.at(n);
    result.time = wtx.GetEffectiveTime();
    result.depth = depth;
    result.is_spent = wallet.IsOutputSpent(COutPoint{wtx.GetHash(), n});
    result.is_expired = wallet.IsTxExpired(wtx.GetHash());
    // Must come after txout and depth are set, since the expiry is worked out from those two
    // fields of the record.
    FillWalletTxOutExpiry(wallet, result);
    return result;
}

//! The record of a spendable coin the spending code found.
interfaces::WalletTxOut MakeWalletTxOut(const CWallet& wallet, const COutput& coin) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Takes output, time and depth from the coin as the search recorded them, but asks the wallet
    // afresh whether the output is spent or expired.
    interfaces::WalletTxOut result;
    result.txout = coin.txout;
    result.time = coin.time;
    result.depth = coin.depth;
    result.is_spent = wallet.IsOutputSpent(coin.outpoint);
    result.is_expired = wallet.IsTxExpired(coin.outpoint.hash);
    FillWalletTxOutExpiry(wallet, result);
    return result;
}

//! The recorded purpose, or receive for the wallet's own destinations and
//! send for others.
AddressPurpose PurposeOrDerived(const CWallet& wallet, const CTxDestination& dest,
                                const std::optional<AddressPurpose>& purpose)
{
    // A recorded purpose wins even when it disagrees with ownership; ownership decides only when
    // nothing was recorded. Callers therefore never have to deal with a missing purpose.
    if (purpose) return *purpose;
    return wallet.IsMineDestination(dest) ? AddressPurpose::RECEIVE : AddressPurpose::SEND;
}

// The adapter behind interfaces::Wallet for a single wallet. It keeps no wallet state of its own,
// so several instances over the same CWallet see the same data. Where a method reads more than one
// thing, or calls a helper annotated as needing the lock, it must hold m_wallet_mutex for the
// whole body.
class WalletImpl final : public interfaces::Wallet
{
public:
    WalletImpl(WalletContext& context, std::shared_ptr<CWallet> wallet)
        : m_context{context}, m_wallet{std::move(wallet)}
    {}

    bool encryptWallet(const SecureString& passphrase) override
    {
        return m_wallet->EncryptWallet(passphrase);
    }
    bool isEncrypted() override { return m_wallet->HasMasterKeys(); }
    bool lockWallet() override { return m_wallet->LockWallet(); }
    bool unlockWallet(const SecureString& passphrase) override
    {
        return m_wallet->UnlockWithPassphrase(passphrase);
    }
    bool isLocked() override { return m_wallet->IsWalletLocked(); }
    bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) override
    {
        return m_wallet->ReplacePassphrase(old_passphrase, new_passphrase);
    }
    // Only raises the flag and returns without waiting, so a scan may still be running when this
    // call comes back.
    void abortRescan() override { m_wallet->m_abort_rescan = true; }
    bool backupWallet(const std::string& filename) override
    {
        // The destination check of the backup command holds here too, and
        // the copy goes into the folder that was checked.
        try {
            // A refused destination, a failed copy and an exception all end as the same false; the
            // error held by the result is not passed on. The target stays alive until the copy
            // returns because its folder and name are used by it.
            util::Result<BackupTarget> target{
                HoldBackupDestination(m_context, *m_wallet, fs::path{filename})};
            if (!target) return false;
            return bool{m_wallet->BackupWalletInto(target->folder, target->name, target->came_back)};
        } catch (const std::exception&) {
            // A text no path can carry names no file to write.
            return false;
        }
    }
    std::string getWalletName() override { return m_wallet->GetName(); }
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->NewReceiveDestination(type, label);
    }
    bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) override
    {
        const std::unique_ptr<SigningProvider> provider{m_wallet->SolvingProviderForScript(script)};
        // Without a provider for the script the result is false and pub_key is left as it was.
        return provider && provider->LookupPubKey(address, pub_key);
    }
    SigningOutcome signMessage(const std::string& message, const PKHash& pkhash,
                               std::string& str_sig) override
    {
        return m_wallet->SignMessageWithKeyHash(message, pkhash, str_sig);
    }
    bool isSpendable(const CTxDestination& dest) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->IsMineDestination(dest);
    }
    bool setAddressBook(const CTxDestination& dest, const std::string& name,
                        const std::optional<AddressPurpose>& purpose) override
    {
        return m_wallet->StoreAddressBookEntry(dest, name, purpose);
    }
    bool delAddressBook(const CTxDestination& dest) override { return m_wallet->DelAddressBook(dest); }
    bool getAddress(const CTxDestination& dest, std::string* name,
                    std::optional<AddressPurpose>* purpose) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        // Looked up with allow_change off, in line with getAddresses, which leaves change entries
        // out. When there is no entry, neither output pointer is written.
        const AddressBookEntry* entry{m_wallet->LookupAddressBookEntry(dest, /*allow_change=*/false)};
        if (!entry) return false;
        // Either pointer may be null when the caller does not want that value. An entry without a
        // label is reported with an empty name, so the two cases look alike to the caller.
        if (name) *name = entry->label.value_or("");
        if (purpose) *purpose = PurposeOrDerived(*m_wallet, dest, entry->purpose);
        return true;
    }
    std::vector<interfaces::WalletAddress> getAddresses() override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        std::vector<interfaces::WalletAddress> result;
        m_wallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                       const std::optional<AddressPurpose>& purpose) {
            // Change entries are dropped here, so the list holds fewer addresses than the address
            // book may contain.
            if (is_change) return;
            const bool is_mine{m_wallet->IsMineDestination(dest)};
            result.push_back({dest, is_mine, PurposeOrDerived(*m_wallet, dest, purpose), label});
        });
        return result;
    }
    std::vector<std::string> getAddressReceiveRequests() override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->GetAddressReceiveRequests();
    }
    bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                  const std::string& value) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        WalletBatch batch{m_wallet->Database()};
        // An empty value means removal, so an empty request cannot be stored: passing "" for an id
        // erases what that id held for the destination.
        return value.empty() ? m_wallet->EraseAddressReceiveRequest(batch, dest, id)
                             : m_wallet->SetAddressReceiveRequest(batch, dest, id, value);
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ShowAddressOnSigner(dest);
    }
    bool lockCoin(const COutPoint& output, bool write_to_db) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->AddLockedCoin(output, write_to_db);
    }
    bool unlockCoin(const COutPoint& output) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ReleaseLockedCoin(output);
    }
    bool isLockedCoin(const COutPoint& output) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->IsCoinLocked(output);
    }
    void listLockedCoins(std::vector<COutPoint>& outputs) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        m_wallet->CollectLockedCoins(outputs);
    }
    util::Result<CreatedTransactionResult> createTransaction(const std::vector<CRecipient>& recipients,
                                                             const CCoinControl& coin_control, bool sign,
                                                             std::optional<unsigned int> change_pos) override
    {
        // The lock covers the building of the transaction only. commitTransaction takes it anew,
        // so other calls can change the wallet between the two.
        LockGuard lock{m_wallet->m_wallet_mutex};
        return CreateWalletTransaction(*m_wallet, recipients, change_pos, coin_control, sign);
    }
    void commitTransaction(CTransactionRef tx, std::vector<std::string> messages) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        // Only the transaction and the messages come from the caller. The three empty optionals
        // and the empty list leave the remaining commit details unset.
        m_wallet->CommitTransaction(std::move(tx), std::nullopt, std::nullopt, std::nullopt,
                                    std::move(messages), {});
    }
    bool transactionCanBeAbandoned(const Txid& txid) override
    {
        return m_wallet->CanAbandonTransaction(txid);
    }
    bool abandonTransaction(const Txid& txid) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->AbandonTransactionByTxid(txid);
    }
    bool transactionCanBeBumped(const Txid& txid) override
    {
        return feebumper::CanBumpTransaction(*m_wallet, txid);
    }
    bool createBumpTransaction(const Txid& txid, const CCoinControl& coin_control,
                               std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                               CMutableTransaction& mtx) override
    {
        // Every outcome other than Ok becomes false, and the errors vector is the channel for
        // details. Bumping is limited by require_mine, and the empty outputs list means this
        // interface offers no way to replace the outputs. The resulting mtx is then meant for
        // signBumpTransaction and commitBumpTransaction, in that order.
        return feebumper::CreateFeeBumpTransaction(
                   *m_wallet, txid, coin_control, errors, old_fee, new_fee, mtx,
                   /*require_mine=*/true, /*outputs=*/{}) == feebumper::Result::Ok;
    }
    bool signBumpTransaction(CMutableTransaction& mtx) override
    {
        return feebumper::SignBumpTransaction(*m_wallet, mtx);
    }
    bool commitBumpTransaction(const Txid& txid, CMutableTransaction&& mtx,
                               std::vector<bilingual_str>& errors, Txid& bumped_txid) override
    {
        // The transaction is moved from, so the caller must not rely on mtx afterwards, whatever
        // the result.
        return feebumper::CommitBumpTransaction(*m_wallet, txid, std::move(mtx), errors, bumped_txid) ==
               feebumper::Result::Ok;
    }
    CTransactionRef getTx(const Txid& txid) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        // The returned reference shares ownership of the transaction, so it stays usable after the
        // lock is released. An unknown id gives null.
        return wtx ? wtx->GetTx() : nullptr;
    }
    interfaces::WalletTx getWalletTx(const Txid& txid) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        // An unknown id gives a default record rather than an error, so the caller has to check
        // for one that holds no transaction.
        return wtx ? MakeWalletTx(*m_wallet, *wtx) : interfaces::WalletTx{};
    }
    std::set<interfaces::WalletTx> getWalletTxs() override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        // A set keeps the records in the order defined by their comparison, and two that compare
        // equal would collapse into one.
        std::set<interfaces::WalletTx> result;
        for (const auto& [txid, wtx] : m_wallet->mapWallet)
            result.insert(MakeWalletTx(*m_wallet, wtx));
        return result;
    }
    bool tryGetTxStatus(const Txid& txid, interfaces::WalletTxStatus& tx_status, int& num_blocks,
                        int64_t& block_time) override
    {
        // Never waits for the wallet, so a caller that polls is not stalled by long wallet work.
        // False means either that the lock was busy or that the transaction is unknown, and in
        // both cases the output parameters are untouched.
        TryLockGuard lock{m_wallet->m_wallet_mutex};
        if (!lock.owns_lock()) return false;
        // MakeWalletTxStatus is annotated as needing the lock; this states that it is held once
        // the conditional acquisition has succeeded.
        AssertLockHeld(m_wallet->m_wallet_mutex);
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        if (!wtx) return false;
        num_blocks = m_wallet->GetLastBlockHeight();
        Assert(num_blocks >= 0);
        // findBlock writes the time through the reference given to FoundBlock. The wallet's last
        // block is expected to be known to the chain, so a failed lookup counts as an internal
        // error and not as an ordinary false.
        block_time = -1;
        CHECK_NONFATAL(m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(),
                                                   interfaces::FoundBlock().time(block_time)));
        tx_status = MakeWalletTxStatus(*m_wallet, *wtx);
        return true;
    }
    interfaces::WalletTx getWalletTxDetails(const Txid& txid, interfaces::WalletTxStatus& tx_status,
                                            std::vector<std::string>& messages,
                                            std::vector<std::string>& payment_requests, bool& in_mempool,
                                            int& num_blocks) override
    {
        // Unlike tryGetTxStatus this waits for the lock, and everything it returns describes one
        // moment of the wallet.
        LockGuard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        // The output parameters keep their previous values here, so they are meaningful only if
        // the returned record holds a transaction.
        if (!wtx) return {};
        num_blocks = m_wallet->GetLastBlockHeight();
        Assert(num_blocks >= 0);
        in_mempool = wtx->InMempool();
        messages = wtx->Extras().m_messages;
        payment_requests = wtx->Extras().m_payment_requests;
        tx_status = MakeWalletTxStatus(*m_wallet, *wtx);
        return MakeWalletTx(*m_wallet, *wtx);
    }
    std::optional<common::PSBTError> fillPSBT(const common::PSBTFillOptions& options, size_t* n_signed,
                                              PartiallySignedTransaction& psbtx, bool& complete) override
    {
        return m_wallet->CompletePsbt(psbtx, options, complete, n_signed);
    }
    interfaces::WalletBalances getBalances() override
    {
        const WalletBalance balance{ComputeWalletBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true,
                                                         /*include_nonmempool=*/false)};
        // The initialisation is positional: the order must follow the fields of
        // interfaces::WalletBalances. Swapping two amounts would still compile and report the
        // wrong balance.
        return {balance.m_trusted, balance.m_untrusted_pending, balance.m_immature, balance.m_used,
                balance.m_nonmempool};
    }
    bool tryGetBalances(interfaces::WalletBalances& balances, uint256& block_hash) override
    {
        TryLockGuard lock{m_wallet->m_wallet_mutex};
        if (!lock.owns_lock()) return false;
        Assert(m_wallet->GetLastBlockHeight() >= 0);
        // Hash and balances are read under one hold of the lock, so block_hash names the block the
        // balances belong to. A caller can compare it with the hash it last saw.
        block_hash = m_wallet->GetLastBlockHash();
        balances = getBalances();
        return true;
    }
    CAmount getBalance() override { return getBalances().trusted; }
    // Adds the coins picked in advance to those the wallet may add itself. With presets worth 3
    // and other spendable coins worth 5, the result is 8 if m_add_inputs is set and 3 if it is
    // not. The two totals are simply summed, so a coin must not turn up in both.
    CAmount getAvailableBalance(const CCoinControl& coin_control) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        CAmount total{0};
        if (coin_control.HasPresetInputs()) {
            FastRandomContext rng;
            const SelectionParams params{rng};
            // Preset inputs that cannot be used add nothing.
            if (const auto presets{CollectPresetInputs(*m_wallet, coin_control, params)}) {
                total = presets->TotalValue();
            }
        }
        if (coin_control.m_add_inputs) {
            total +=
                FindSpendableCoins(*m_wallet, &coin_control, /*feerate=*/std::nullopt, SpendableCoinFilter{})
                    .TotalValue();
        }
        return total;
    }
    bool isInputMine(const CTxIn& txin) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return InputSpendsWalletOutput(*m_wallet, txin);
    }
    bool isOutputMine(const CTxOut& txout) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->IsMineTxOut(txout);
    }
    CAmount getDebit(const CTxIn& txin) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return m_wallet->FindWalletOutput(txin);
    }
    CAmount getCredit(const CTxOut& txout) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        return OutputGetCredit(*m_wallet, txout);
    }
    interfaces::CoinsList listCoins() override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        interfaces::CoinsList result;
        for (const auto& [dest, coins] : ListCoinsByDestination(*m_wallet)) {
            // Indexing creates the entry, so each destination in the listing appears in the
            // result, and its coins keep the order of the listing.
            auto& entry{result[dest]};
            for (const COutput& coin : coins)
                entry.emplace_back(coin.outpoint, MakeWalletTxOut(*m_wallet, coin));
        }
        return result;
    }
    std::vector<interfaces::WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        std::vector<interfaces::WalletTxOut> result;
        result.reserve(outputs.size());
        for (const COutPoint& output : outputs) {
            // One record is added per requested outpoint before anything is looked up, so
            // result[i] always answers outputs[i], duplicates included.
            interfaces::WalletTxOut& out{result.emplace_back()};
            // The value -1, which no real output can have, marks a record that was not filled. For
            // a transaction with two outputs, asking for indexes 0 and 5 gives a filled record
            // followed by one with -1.
            out.txout.nValue = -1;
            const CWalletTx* wtx{m_wallet->GetWalletTx(output.hash)};
            // An index beyond the transaction's outputs keeps the unfilled
            // record, like an unknown transaction.
            if (!wtx || output.n >= wtx->GetTx()->vout.size()) continue;
            const int depth{m_wallet->TxConfirmationDepth(*wtx)};
            // A negative depth also leaves the -1 mark in place; depth 0 is accepted, so
            // unconfirmed outputs are reported.
            if (depth >= 0) out = MakeWalletTxOut(*m_wallet, *wtx, output.n, depth);
        }
        return result;
    }
    CAmount getRequiredFee(unsigned int tx_bytes) override
    {
        return RequiredWalletFee(*m_wallet, static_cast<int32_t>(tx_bytes));
    }
    CAmount getMinimumFee(unsigned int tx_bytes, const CCoinControl& coin_control,
                          std::optional<int>* returned_target, FeeReason* reason) override
    {
        // Rate, target and reason come from a single resolution, so the reported target and reason
        // belong to the fee returned. Either pointer may be null.
        const ResolvedFeeRate rate{ResolveWalletFeeRate(*m_wallet, coin_control)};
        if (returned_target) *returned_target = rate.returned_target;
        if (reason) *reason = rate.reason;
        return rate.feerate.FeeForSize(static_cast<int32_t>(tx_bytes));
    }
    unsigned int getConfirmTarget() override { return m_wallet->m_tx_confirm_target; }
    bool isHDEnabled() override { return m_wallet->AllActiveRangedHD(); }
    bool canGetAddresses() override { return m_wallet->CanProduceAddresses(/*internal=*/false); }
    bool privateKeysDisabled() override
    {
        return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    }
    bool taprootEnabled() override
    {
        // Judged by whether there is an active manager for receiving BECH32M addresses; one that
        // serves only change does not count.
        return m_wallet->ActiveManagerFor(OutputType::BECH32M, /*internal=*/false) != nullptr;
    }
    bool hasExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType getDefaultAddressType() override { return m_wallet->m_address_type; }
    CAmount getDefaultMaxTxFee() override { return m_wallet->m_max_tx_fee; }
    void unloadWallet() override { DropLoadedWallet(m_context, m_wallet, /*load_on_start=*/false); }

    std::unique_ptr<interfaces::Handler> handleUnload(UnloadFn fn) override
    {
        // The handle methods all follow this pattern: the callback is attached to a signal of the
        // CWallet and the connection is returned as a Handler owned by the caller.
        return WrapSignalConnection(m_wallet->NotifyUnload.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleProgress(ShowProgressFn fn) override
    {
        return WrapSignalConnection(m_wallet->NotifyScanProgress.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(StatusChangedFn fn) override
    {
        // The signal passes the wallet, while the interface callback takes no arguments, so the
        // lambda drops it. The callback is captured by value and does not depend on the caller's
        // copy staying alive.
        return WrapSignalConnection(m_wallet->NotifyStatusChanged.attach_slot([fn](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(AddressBookChangedFn fn) override
    {
        return WrapSignalConnection(m_wallet->NotifyAddressBookChanged.attach_slot(
            [fn](const CTxDestination& address, const std::string& label, bool is_mine,
                 AddressPurpose purpose,
                 ChangeType status) { fn(address, label, is_mine, purpose, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(TransactionChangedFn fn) override
    {
        return WrapSignalConnection(m_wallet->NotifyTransactionChanged.attach_slot(
            [fn](const Txid& txid, ChangeType status) { fn(txid, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) override
    {
        return WrapSignalConnection(m_wallet->NotifyCanProvideAddressesChanged.attach_slot(std::move(fn)));
    }

    // The pointer carries no ownership. It must not be used after the last shared owner of the
    // wallet, of which this object is one, has let go.
    CWallet* getWallet() override { return m_wallet.get(); }
    util::Result<std::string> exportWatchOnlyWallet(const fs::path& destination) override
    {
        LockGuard lock{m_wallet->m_wallet_mutex};
        // The refill has to precede the export, which then works on the refilled wallet; one hold
        // of the lock keeps other calls from slipping in between. The outcome of the refill is not
        // checked here, so the export goes ahead either way.
        m_wallet->RefillKeyPool(0);
        return ExportWatchOnlyWallet(*m_wallet, destination, m_context);
    }

private:
    // Held by reference, so the context must outlive every interface object made from it.
    WalletContext& m_context;
    // Shared ownership keeps the CWallet alive for as long as this interface exists, even if other
    // holders have dropped it.
    std::shared_ptr<CWallet> m_wallet;
};

} // namespace
} // namespace wallet

namespace interfaces {

std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context,
                                   const std::shared_ptr<wallet::CWallet>& wallet)
{
    // Null in gives null out, so a WalletImpl always starts with a wallet and its methods can
    // dereference m_wallet without checking.
    if (!wallet) return nullptr;
    return std::make_unique<wallet::WalletImpl>(context, wallet);
}

} // namespace interfaces

namespace wallet {

// Wraps the callback so that it receives an interface instead of the CWallet itself. Each call
// makes a new interface object and hands its ownership to the callback.
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, WalletLoadCallback callback)
{
    // The context is captured by reference and must outlive the registration, whereas the callback
    // is moved into the lambda and lives with it.
    auto wrap = [&context, callback = std::move(callback)](const std::shared_ptr<CWallet>& wallet) {
        // An interface the callback does not keep goes when the call returns.
        callback(interfaces::MakeWallet(context, wallet));
    };
    return HandleLoadedWallet(context, std::move(wrap));
}

} // namespace wallet
