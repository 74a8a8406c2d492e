// The per-wallet interface that the wallet component hands to its clients,
// its plain records, and its maker.
#ifndef ZARNOCK_WALLET_INTERFACES_WALLET_H
#define ZARNOCK_WALLET_INTERFACES_WALLET_H

#include <common/interfaces/handler.h>
#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/keys/signmessage.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/texts/types.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <crypto/memory/secure.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <wallet/fees/fees.h>
#include <wallet/spend/create.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
class CCoinControl;
class CWallet;
struct WalletContext;
} // namespace wallet

namespace interfaces {

//! A wallet transaction as a client sees it.
struct WalletTx
{
    // operator< dereferences this pointer, so a record whose tx is null must not be compared or
    // put into a std::set.
    CTransactionRef tx;
    std::vector<bool> txin_is_mine;
    std::vector<bool> txout_is_mine;
    std::vector<bool> txout_is_change;
    std::vector<CTxDestination> txout_address;
    std::vector<bool> txout_address_is_mine;
    // The sums start at zero, so a default-made record looks like a transaction that moved
    // nothing; a null tx is what tells the two apart.
    CAmount credit{0};
    CAmount debit{0};
    CAmount change{0};
    int64_t time{0};
    // Optional, so that an absent text can be told from an empty one.
    std::optional<std::string> from;
    std::optional<std::string> message;
    std::optional<std::string> comment;
    std::optional<std::string> comment_to;
    bool is_coinbase{false};

    //! Ordered by transaction id, as the set of getWalletTxs needs.
    bool operator<(const WalletTx& other) const { return tx->GetHash() < other.tx->GetHash(); }
};

// The defaults describe a transaction about which nothing is known: no depth, every flag false and
// a height no block has.
struct WalletTxStatus
{
    // The largest int, not zero, so that a record without a height sorts after real blocks and a
    // test such as block_height <= 800000 is false for it. Adding to the default overflows a
    // signed int, so test for it before any arithmetic.
    int block_height{std::numeric_limits<int>::max()};
    int blocks_to_maturity{0};
    int depth{0};
    unsigned int time_received{0};
    uint32_t lock_time{0};
    bool is_trusted{false};
    bool is_abandoned{false};
    bool is_coinbase{false};
    bool is_confirmed{false};
};

//! One output of a wallet transaction; value -1 and depth -1 when unfilled.
struct WalletTxOut
{
    CTxOut txout;
    int64_t time{0};
    // Zero is a depth that an unconfirmed output can have, so the unfilled mark has to be
    // negative.
    int depth{-1};
    bool is_spent{false};
    bool is_expired{false};
    // Test for a value before comparing: an empty optional orders below every number, so
    // expiry_height < 100 is true for an output with no height set. The same holds for the count
    // in the next field.
    std::optional<int64_t> expiry_height;
    std::optional<int64_t> blocks_until_expiry;
};

// A default-made record is all zeros, which looks the same as an empty wallet. After
// tryGetBalances go by the returned bool and not by the amounts.
struct WalletBalances
{
    CAmount trusted{0};
    CAmount untrusted_pending{0};
    CAmount immature{0};
    CAmount used{0};
    CAmount nonmempool{0};
};

//! The wallet's available coins by the destination of their first
//! ancestor output that is not change.
using CoinsList = std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletTxOut>>>;

struct WalletAddress
{
    CTxDestination dest;
    bool is_mine{false};
    // Receiving unless set otherwise, so code that fills a record for another purpose has to set
    // this field.
    wallet::AddressPurpose purpose{wallet::AddressPurpose::RECEIVE};
    std::string name;
};

/** One loaded wallet as a client sees it. Holding one keeps the wallet
 *  object alive, not loaded. Operations that need the wallet lock take it
 *  for the whole call; the "try" ones give up at once when it is busy. */
class Wallet
{
public:
    // Clients own the object through std::unique_ptr<Wallet>, so the destructor must be virtual
    // for the implementation's own to run.
    virtual ~Wallet() = default;

    virtual bool encryptWallet(const SecureString& passphrase) = 0;
    virtual bool isEncrypted() = 0;
    virtual bool lockWallet() = 0;
    virtual bool unlockWallet(const SecureString& passphrase) = 0;
    // The wallet lock is held for one call at most, so this answer can be stale by the next call.
    // Go by the result of the operation that needs the keys.
    virtual bool isLocked() = 0;
    // Both parameters have the same type, so swapped arguments still compile; the old passphrase
    // comes first.
    virtual bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) = 0;
    virtual void abortRescan() = 0;
    virtual bool backupWallet(const std::string& filename) = 0;
    virtual std::string getWalletName() = 0;
    // Holds either the destination or an error text, so test the result before dereferencing it.
    virtual util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) = 0;
    virtual bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) = 0;
    virtual SigningOutcome signMessage(const std::string& message, const PKHash& pkhash,
                                       std::string& str_sig) = 0;
    virtual bool isSpendable(const CTxDestination& dest) = 0;
    virtual bool setAddressBook(const CTxDestination& dest, const std::string& name,
                                const std::optional<wallet::AddressPurpose>& purpose) = 0;
    virtual bool delAddressBook(const CTxDestination& dest) = 0;
    virtual bool getAddress(const CTxDestination& dest, std::string* name,
                            std::optional<wallet::AddressPurpose>* purpose) = 0;
    virtual std::vector<WalletAddress> getAddresses() = 0;
    virtual std::vector<std::string> getAddressReceiveRequests() = 0;
    virtual bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                          const std::string& value) = 0;
    virtual util::Result<void> displayAddress(const CTxDestination& dest) = 0;
    virtual bool lockCoin(const COutPoint& output, bool write_to_db) = 0;
    virtual bool unlockCoin(const COutPoint& output) = 0;
    virtual bool isLockedCoin(const COutPoint& output) = 0;
    virtual void listLockedCoins(std::vector<COutPoint>& outputs) = 0;
    // An empty change_pos names no position, which zero could not express, since zero is the index
    // of the first output.
    virtual util::Result<wallet::CreatedTransactionResult>
    createTransaction(const std::vector<wallet::CRecipient>& recipients,
                      const wallet::CCoinControl& coin_control, bool sign,
                      std::optional<unsigned int> change_pos) = 0;
    // There is no result to test. The transaction reference is a shared pointer, so passing it by
    // value shares the transaction and does not copy it.
    virtual void commitTransaction(CTransactionRef tx, std::vector<std::string> messages) = 0;
    virtual bool transactionCanBeAbandoned(const Txid& txid) = 0;
    // The answer of transactionCanBeAbandoned may have changed since it was given, so this call's
    // own result is the one that counts.
    virtual bool abandonTransaction(const Txid& txid) = 0;
    virtual bool transactionCanBeBumped(const Txid& txid) = 0;
    // Bumping takes three calls in order: this one fills mtx and the two fees, signBumpTransaction
    // changes the same mtx in place, and commitBumpTransaction takes it over. The fees are
    // references of one type, old before new, so a swap goes unnoticed by the compiler.
    virtual bool createBumpTransaction(const Txid& txid, const wallet::CCoinControl& coin_control,
                                       std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                       CMutableTransaction& mtx) = 0;
    virtual bool signBumpTransaction(CMutableTransaction& mtx) = 0;
    // The rvalue reference means that the caller gives mtx up: treat it as moved from afterwards,
    // whatever the result.
    virtual bool commitBumpTransaction(const Txid& txid, CMutableTransaction&& mtx,
                                       std::vector<bilingual_str>& errors, Txid& bumped_txid) = 0;
    virtual CTransactionRef getTx(const Txid& txid) = 0;
    virtual WalletTx getWalletTx(const Txid& txid) = 0;
    // The set is ordered by transaction hash, so walking it does not go by time, and two records
    // of one transaction would collapse into one. Sort by the time field where a client shows a
    // history.
    virtual std::set<WalletTx> getWalletTxs() = 0;
    // False can mean just that the wallet was busy, not that the transaction is gone. Leave the
    // output arguments unread then, keep what was shown before and ask again later.
    virtual bool tryGetTxStatus(const Txid& txid, WalletTxStatus& tx_status, int& num_blocks,
                                int64_t& block_time) = 0;
    virtual WalletTx getWalletTxDetails(const Txid& txid, WalletTxStatus& tx_status,
                                        std::vector<std::string>& messages,
                                        std::vector<std::string>& payment_requests, bool& in_mempool,
                                        int& num_blocks) = 0;
    // The sense is the reverse of the bool methods: an empty optional is success and a value is
    // the error. Success is also not completeness, since a wallet holding one of two needed keys
    // can add its signature and still leave complete false.
    virtual std::optional<common::PSBTError> fillPSBT(const common::PSBTFillOptions& options,
                                                      size_t* n_signed, PartiallySignedTransaction& psbtx,
                                                      bool& complete) = 0;
    virtual WalletBalances getBalances() = 0;
    // The amounts and the block hash come from one call under one hold of the lock, so they belong
    // together; do not pair the hash with amounts from a separate getBalances.
    virtual bool tryGetBalances(WalletBalances& balances, uint256& block_hash) = 0;
    virtual CAmount getBalance() = 0;
    virtual CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) = 0;
    virtual bool isInputMine(const CTxIn& txin) = 0;
    virtual bool isOutputMine(const CTxOut& txout) = 0;
    virtual CAmount getDebit(const CTxIn& txin) = 0;
    virtual CAmount getCredit(const CTxOut& txout) = 0;
    virtual CoinsList listCoins() = 0;
    virtual std::vector<WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) = 0;
    virtual CAmount getRequiredFee(unsigned int tx_bytes) = 0;
    virtual CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control,
                                  std::optional<int>* returned_target, wallet::FeeReason* reason) = 0;
    virtual unsigned int getConfirmTarget() = 0;
    virtual bool isHDEnabled() = 0;
    virtual bool canGetAddresses() = 0;
    virtual bool privateKeysDisabled() = 0;
    virtual bool taprootEnabled() = 0;
    virtual bool hasExternalSigner() = 0;
    virtual OutputType getDefaultAddressType() = 0;
    virtual CAmount getDefaultMaxTxFee() = 0;
    virtual void unloadWallet() = 0;

    using UnloadFn = std::function<void()>;
    // The returned handler stands for the subscription, here and in the methods below: keep it for
    // as long as the callback is wanted. Ignoring the return value destroys it at the end of the
    // statement, which ends the subscription at once. What the callback captures must live as long
    // as the handler.
    virtual std::unique_ptr<Handler> handleUnload(UnloadFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress)>;
    virtual std::unique_ptr<Handler> handleProgress(ShowProgressFn fn) = 0;
    using StatusChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleStatusChanged(StatusChangedFn fn) = 0;
    using AddressBookChangedFn =
        std::function<void(const CTxDestination& address, const std::string& label, bool is_mine,
                           wallet::AddressPurpose purpose, wallet::ChangeType status)>;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) = 0;
    using TransactionChangedFn = std::function<void(const Txid& txid, wallet::ChangeType status)>;
    virtual std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) = 0;
    using CanGetAddressesChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) = 0;

    // The raw pointer carries no ownership, so it must not be kept once this interface and the
    // other shares of the wallet are gone.
    virtual wallet::CWallet* getWallet() = 0;
    virtual util::Result<std::string> exportWatchOnlyWallet(const fs::path& destination) = 0;
};

/** A new interface sharing the wallet and naming the context of the loader
 *  that made it; null for a null wallet. */
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context,
                                   const std::shared_ptr<wallet::CWallet>& wallet);

} // namespace interfaces

namespace wallet {

//! Called with a fresh wallet interface for every newly loaded wallet.
using WalletLoadCallback = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

/** Registers a callback for every wallet loaded from now on, called with a
 *  new interface for the wallet; destroying the handler unregisters it.
 *  Callbacks run under the context lock and must not call back into the
 *  context's functions (see HandleLoadedWallet). */
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, WalletLoadCallback callback);

} // namespace wallet

#endif // ZARNOCK_WALLET_INTERFACES_WALLET_H
