// The abstract script-pubkey manager that a wallet asks for addresses,
// ownership, keys and signatures, and the view of its wallet that a manager
// is given.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_SCRIPTPUBKEYMAN_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_SCRIPTPUBKEYMAN_H

#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/keys/signmessage.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <common/script/signingprovider.h>
#include <common/texts/types.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>
#include <util/base/result.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/hasher.h>
#include <util/strings/translation.h>
#include <util/threads/kzqsignals.h>
#include <wallet/crypter/crypter.h>
#include <wallet/db/db.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>
#include <wallet/walletdb/walletdb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace wallet {

class DescriptorScriptPubKeyMan;
class ScriptPubKeyMan;
class WalletDescriptor;

/** What a manager sees of its wallet; the wallet implements it. */
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;
    virtual std::string DisplayName() const = 0;
    virtual WalletDatabase& Database() const = 0;
    virtual bool IsWalletFlagSet(uint64_t flag) const = 0;
    virtual void ClearBlankFlag(WalletBatch& batch) = 0;
    /** Runs cb with the plain master key under the wallet's master-key lock;
     *  cb's result. */
    virtual bool WithMasterKey(const std::function<bool(const CKeyingMaterial&)>& cb) const = 0;
    virtual bool HasMasterKeys() const = 0;
    virtual bool IsWalletLocked() const = 0;
    virtual void RegisterManagerScripts(const std::set<CScript>& scripts, ScriptPubKeyMan* manager) = 0;
    /** Called by a descriptor manager just before it changes what it holds
     *  in memory (record, window, key cache, keys, derived scripts), so that
     *  the wallet can save it first when it may have to put it back. */
    virtual void BeforeManagerChange(const DescriptorScriptPubKeyMan& /*manager*/) {}
    /** Asked by a descriptor manager before it derives past its end or
     *  moves its next index forward: whether the file, with the record
     *  `manager_id` changed to `range`, still loads. An error (its text
     *  says why) refuses the change before anything of it is derived or
     *  written. The manager's own lock may be held: the answer takes no
     *  other manager's lock. */
    virtual util::Result<void> CheckRecordRange(const uint256& /*manager_id*/, const RecordRange& /*range*/)
    {
        return {};
    }
};

/** A destination found by MarkUnusedAddresses; internal when known. */
struct DetectedDestination
{
    CTxDestination dest;
    std::optional<bool> internal;
};

/** Salted hashing of output scripts for the manager's script sets. It is
 *  noexcept, so the standard hash tables do not store each entry's hash:
 *  two sets with different salts then still compare equal by content, as
 *  each lookup hashes with the set it searches. */
struct SaltedScriptHasher
{
    size_t operator()(const CScript& script) const noexcept
    {
        return m_keys(std::span<const unsigned char>{script.data(), script.size()});
    }

private:
    SaltedSipKeys m_keys;
};

/** Writes the "walletdescriptor" record of a manager. */
bool WriteDescriptorRecord(WalletBatch& batch, const uint256& manager_id, const WalletDescriptor& descriptor);

class ScriptPubKeyMan
{
public:
    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage(storage) {}
    virtual ~ScriptPubKeyMan() = default;

    virtual util::Result<CTxDestination> GetNewDestination(OutputType type);
    virtual bool IsMine(const CScript& /*script*/) const { return false; }
    virtual bool CheckDecryptionKey(const CKeyingMaterial& /*master_key*/) { return false; }
    virtual bool EncryptKeys(const CKeyingMaterial& /*master_key*/, WalletBatch* /*batch*/) { return false; }
    /** Puts the keys back as they were before EncryptKeys with this master
     *  key, whose transaction did not reach the file; false when that is
     *  not possible. A manager that encrypts nothing has nothing to undo. */
    virtual bool TakeBackEncryption(const CKeyingMaterial& /*master_key*/) { return true; }
    virtual util::Result<CTxDestination> ReserveDestination(OutputType type, bool internal, int64_t& index);
    virtual void KeepReservedDestination(int64_t /*index*/, OutputType /*type*/) {}
    virtual void ReturnReservedDestination(int64_t /*index*/, bool /*internal*/,
                                           const CTxDestination& /*dest*/)
    {}
    /** size 0 means the manager's own target. */
    virtual bool TopUpKeys(unsigned int /*size*/ = 0) { return false; }
    virtual std::vector<DetectedDestination> MarkUnusedAddresses(const CScript& /*script*/) { return {}; }
    virtual bool IsRangedHD() const { return false; }
    virtual bool CanProvideAddresses(bool /*internal*/ = false) const { return false; }
    virtual bool HasPrivateKeys() const { return false; }
    virtual bool HasEncryptedKeys() const { return false; }
    virtual unsigned int CountUnusedAddresses() const { return 0; }
    virtual int64_t GetCreationTime() const { return 0; }
    virtual std::unique_ptr<CKeyMetadata> GetDestinationMetadata(const CTxDestination& /*dest*/) const
    {
        return nullptr;
    }
    virtual std::unique_ptr<SigningProvider> GetPublicProvider(const CScript& /*script*/) const
    {
        return nullptr;
    }
    virtual bool CanSolveScript(const CScript& /*script*/, SignatureData& /*sigdata*/) { return false; }
    virtual bool SignTransactionInputs(CMutableTransaction& /*tx*/,
                                       const std::map<COutPoint, Coin>& /*coins*/, int /*sighash*/,
                                       std::map<int, bilingual_str>& /*input_errors*/) const
    {
        return false;
    }
    virtual SigningOutcome SignMessageForKey(const std::string& /*message*/, const CKeyID& /*key_id*/,
                                             std::string& /*signature*/) const
    {
        return SigningOutcome::SIGN_FAILED;
    }
    virtual std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& /*psbt*/,
                                                      const PrecomputedTransactionData& /*txdata*/,
                                                      const common::PSBTFillOptions& /*options*/,
                                                      int* /*n_signed*/ = nullptr) const
    {
        return common::PSBTError::SIGNER_UNSUPPORTED;
    }
    virtual uint256 GetManagerId() const { return uint256{}; }
    virtual std::unordered_set<CScript, SaltedScriptHasher> ListScriptPubKeys() const { return {}; }

    /** Raised when CanProvideAddresses (external) changes its answer. */
    kzqsignals::signal<void()> NotifyAddressAvailabilityChanged;
    /** Raised with the creation time of a descriptor taken over. */
    kzqsignals::signal<void(ScriptPubKeyMan* manager, int64_t time)> NotifyBirthTimeChanged;

protected:
    /** Info-level line "[<wallet>] <message>" in no category. */
    template<typename... Args> void WalletLogPrintf(const char* fmt, const Args&... args) const
    {
        LogAtInfo("[%s] %s", m_storage.DisplayName(), tinyformat::FormatToString(fmt, args...));
    }

    WalletStorage& m_storage;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_SCRIPTPUBKEYMAN_H
