// Wallet encryption: the master key, locking and unlocking, passphrase
// changes and the backup of the wallet file.
#include <wallet/wallet/masterkey.h>
#include <wallet/wallet/wallet.h>

#include <util/random/random.h>

namespace wallet {

namespace {
//! Wipes and empties plain key material in place.
void Wipe(CKeyingMaterial& key)
{
    SecureWipe(key.data(), key.size());
    key.clear();
}
} // namespace

bool CWallet::HasMasterKeys() const { return !m_master_keys.empty(); }

bool CWallet::IsWalletLocked() const
{
    if (!HasMasterKeys()) return false;
    LockGuard lock{m_wallet_mutex};
    return m_unlocked_master_key.empty();
}

bool CWallet::WithMasterKey(const std::function<bool(const CKeyingMaterial&)>& cb) const
{
    LockGuard lock{m_wallet_mutex};
    if (!cb) throw std::bad_function_call();
    // A wallet out of use hands its key to nobody.
    if (m_out_of_use) return false;
    return cb(m_unlocked_master_key);
}

bool CWallet::EncryptWallet(const SecureString& passphrase)
{
    CheckInUse();
    // Only descriptor managers know how to encrypt their keys; a damaged
    // file may lack the flag, and that is a failed encryption, not a bug.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        WalletLogPrintf("Encryption refused: the wallet is not a descriptor wallet\n");
        return false;
    }
    if (HasMasterKeys()) return false;

    CKeyingMaterial master_key(MASTER_KEY_SIZE);
    FillStrongRandomBytes(master_key);
    CMasterKey record;
    record.vchSalt.resize(CRYPTER_SALT_SIZE);
    FillStrongRandomBytes(record.vchSalt);
    record.nDerivationMethod = DERIVATION_METHOD_SHA512;
    record.nDeriveIterations = MASTER_KEY_DEFAULT_ITERATIONS;
    if (!EncryptMasterKey(passphrase, master_key, record)) return false;
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);

    bool done;
    {
        LockGuard key_state{m_key_state_mutex};
        LockGuard lock{m_wallet_mutex};
        done = EncryptWithNewMasterKey(passphrase, master_key, record);
    }
    Wipe(master_key);
    if (done) NotifyStatusChanged(this);
    return done;
}

bool CWallet::EncryptWithNewMasterKey(const SecureString& passphrase, const CKeyingMaterial& master_key,
                                      const CMasterKey& record)
{
    const unsigned int id = ++m_master_key_max_id;
    m_master_keys[id] = record;
    // Until the transaction has committed, the new key exists in memory only:
    // a failure before any key was encrypted takes it back out.
    const auto forget_key = [this, id] {
        m_master_keys.erase(id);
        --m_master_key_max_id;
    };
    // A wallet whose managers all come after the master key (a new one)
    // never held a plain key in its file.
    const bool had_managers = !m_spk_managers.empty();
    {
        WalletBatch batch{Database()};
        if (!batch.TxnBegin()) {
            forget_key();
            return false;
        }
        if (!batch.WriteMasterKey(id, record)) {
            batch.TxnAbort();
            forget_key();
            return false;
        }
        for (const auto& [manager_id, manager] : m_spk_managers) {
            if (!manager->EncryptKeys(master_key, &batch)) {
                batch.TxnAbort();
                WalletLogPrintf("Encryption of the keys failed; the wallet file is unchanged\n");
                m_out_of_use = true;
                return false;
            }
        }
        if (!batch.TxnCommit()) {
            WalletLogPrintf("Committing the encrypted keys failed; the wallet file is unchanged\n");
            m_out_of_use = true;
            return false;
        }
    }

    LockWallet();
    if (!UnlockWithPassphrase(passphrase)) return false;
    // Fresh default managers, whose keys are born encrypted: the old ones
    // were plain in the file until now.
    SetupDescriptorsIfUsable();
    LockWallet();
    // Space that held plain keys goes back to the file system.
    if (had_managers) Database().Compact();
    return true;
}

bool CWallet::UnlockWithPassphrase(const SecureString& passphrase)
{
    CheckInUse();
    LockGuard lock{m_wallet_mutex};
    CKeyingMaterial plain;
    for (const auto& [id, record] : m_master_keys) {
        if (!DecryptMasterKey(passphrase, record, plain)) continue;
        const bool unlocked = Unlock(plain);
        Wipe(plain);
        if (unlocked) {
            UpgradeDescriptorCaches();
            return true;
        }
    }
    return false;
}

bool CWallet::Unlock(const CKeyingMaterial& master_key)
{
    CheckInUse();
    {
        LockGuard lock{m_wallet_mutex};
        for (const auto& [id, manager] : m_spk_managers) {
            if (!manager->CheckDecryptionKey(master_key)) return false;
        }
        Wipe(m_unlocked_master_key);
        m_unlocked_master_key.assign(master_key.begin(), master_key.end());
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::LockWallet()
{
    CheckInUse();
    if (!HasMasterKeys()) return false;
    {
        LockGuard key_state{m_key_state_mutex};
        LockGuard lock{m_wallet_mutex};
        Wipe(m_unlocked_master_key);
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::ReplacePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    CheckInUse();
    const bool was_locked = IsWalletLocked();
    LockGuard key_state{m_key_state_mutex};
    LockGuard lock{m_wallet_mutex};
    LockWallet();

    CKeyingMaterial plain;
    for (auto& [id, record] : m_master_keys) {
        if (!DecryptMasterKey(old_passphrase, record, plain)) return false;
        if (!Unlock(plain)) {
            Wipe(plain);
            continue;
        }
        CMasterKey renewed = record;
        const bool encrypted = EncryptMasterKey(new_passphrase, plain, renewed);
        Wipe(plain);
        if (!encrypted) return false;
        WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n",
                        renewed.nDeriveIterations);
        // Only a stored record may replace the one in memory: otherwise the
        // next load would accept the old passphrase alone.
        WalletBatch batch{Database()};
        if (!batch.WriteMasterKey(id, renewed)) {
            WalletLogPrintf("Error: writing the master key record failed; the passphrase is unchanged\n");
            if (was_locked) LockWallet();
            return false;
        }
        record = renewed;
        if (was_locked) LockWallet();
        return true;
    }
    return false;
}

bool CWallet::BackupWalletTo(const std::string& dest) const
{
    CheckInUse();
    {
        LockGuard lock{m_wallet_mutex};
        WriteBestBlock();
    }
    return Database().Backup(dest);
}

void CWallet::WriteBestBlockBeforeBackup() const
{
    if (!HasDatabase()) return;
    LockGuard lock{m_wallet_mutex};
    WriteBestBlock();
}

util::Result<void> CWallet::BackupWalletInto(const compat::HeldFolder& folder, const std::string& name,
                                             const BackupEntryCheck& came_back) const
{
    CheckInUse();
    {
        LockGuard lock{m_wallet_mutex};
        WriteBestBlock();
    }
    util::Result<void> written{Database().BackupInto(folder, name, came_back)};
    if (!written) {
        WalletLogPrintf("The backup to '%s' failed: %s\n", name,
                        util::ResultErrorMessage(written).untranslated);
    }
    return written;
}

} // namespace wallet
