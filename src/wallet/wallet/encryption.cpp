// Wallet encryption: the master key, locking and unlocking, passphrase
// changes and the backup of the wallet file.
#include <wallet/wallet/masterkey.h>
#include <wallet/wallet/wallet.h>

#include <util/base/syserror.h>
#include <util/random/random.h>
#include <wallet/wallet/grouped_writes.h>

#include <cerrno>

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
    if (IsOutOfUse()) return false;
    return cb(m_unlocked_master_key);
}

bool CWallet::EncryptWallet(const SecureString& passphrase)
{
    std::optional<bilingual_str> warning;
    return static_cast<bool>(TryEncryptWallet(passphrase, warning));
}

util::Result<void> CWallet::TryEncryptWallet(const SecureString& passphrase,
                                             std::optional<bilingual_str>& warning)
{
    warning.reset();
    CheckInUse();
    // Only descriptor managers know how to encrypt their keys; a damaged
    // file may lack the flag, and that is a failed encryption, not a bug.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        WalletLogPrintf("Encryption refused: the wallet is not a descriptor wallet\n");
        return util::Error{BilingualFromText("the wallet is not a descriptor wallet")};
    }
    if (HasMasterKeys()) return util::Error{BilingualFromText("the wallet is encrypted already")};

    CKeyingMaterial master_key(MASTER_KEY_SIZE);
    FillStrongRandomBytes(master_key);
    CMasterKey record;
    record.vchSalt.resize(CRYPTER_SALT_SIZE);
    FillStrongRandomBytes(record.vchSalt);
    record.nDerivationMethod = DERIVATION_METHOD_SHA512;
    record.nDeriveIterations = MASTER_KEY_DEFAULT_ITERATIONS;
    if (!EncryptMasterKey(passphrase, master_key, record)) {
        Wipe(master_key);
        return util::Error{
            BilingualFromText("the master key could not be encrypted; the wallet is unchanged")};
    }
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);

    util::Result<void> done;
    {
        LockGuard key_state{m_key_state_mutex};
        LockGuard lock{m_wallet_mutex};
        done = EncryptWithNewMasterKey(passphrase, master_key, record, warning);
    }
    Wipe(master_key);
    // A wallet that is encrypted now, even with a later step failed, has
    // changed its state.
    if (HasMasterKeys()) NotifyStatusChanged(this);
    return done;
}

std::string CWallet::EncryptionWriteCause(int err) const
{
    // The system's error left by the failed write, when it is one of
    // storage; the database engine's own text otherwise.
    if (err == ENOSPC || err == EIO || err == EDQUOT || err == EROFS) return SystemErrorText(err);
    const std::string engine{Database().LastWriteFailure()};
    return engine.empty() ? "the database refused the write" : engine;
}

util::Result<void> CWallet::EncryptWithNewMasterKey(const SecureString& passphrase,
                                                    const CKeyingMaterial& master_key,
                                                    const CMasterKey& record,
                                                    std::optional<bilingual_str>& warning)
{
    const unsigned int id = ++m_master_key_max_id;
    m_master_keys[id] = record;
    // Until the transaction has committed, the new key exists in memory
    // only. A step that fails before then leaves the file as it was, so
    // memory goes back to it as well: the managers' plain keys again, and
    // neither the record nor the master key kept.
    const auto take_back = [this, id, &master_key](size_t managers_touched) {
        bool restored = true;
        size_t n = 0;
        for (const auto& [manager_id, manager] : m_spk_managers) {
            if (n++ == managers_touched) break;
            restored = manager->TakeBackEncryption(master_key) && restored;
        }
        m_master_keys.erase(id);
        --m_master_key_max_id;
        return restored;
    };
    const auto unchanged = [this](const char* step, int err) {
        const std::string cause{EncryptionWriteCause(err)};
        WalletLogPrintf(
            "Encryption stopped: %s failed (%s); the wallet file is unchanged and the wallet is not "
            "encrypted\n",
            step, cause);
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "the wallet file %s could not be written (%s); the wallet is unchanged and not encrypted. If its "
            "disk is full, free space on it and call encryptwallet again",
            Database().FilePath(), cause))};
    };
    const auto unknown = [this](const char* step, int err) {
        const std::string cause{EncryptionWriteCause(err)};
        WalletLogPrintf(
            "Encryption stopped: %s failed (%s), and whether the wallet file holds the encryption "
            "is not known; the wallet is out of use until it is loaded again\n",
            step, cause);
        m_out_of_use = OutOfUse::Encryption;
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "the wallet file %s could not be written (%s), and whether it holds the encryption is not known; "
            "the wallet is out of use. If its disk is full, free space on it, then unload the wallet and "
            "load "
            "it again, and see with getwalletinfo whether it is encrypted before calling encryptwallet again",
            Database().FilePath(), cause))};
    };
    // A wallet whose managers all come after the master key (a new one)
    // never held a plain key in its file.
    const bool had_managers = !m_spk_managers.empty();
    {
        WalletBatch batch{Database()};
        if (!batch.TxnBegin()) {
            const int err{errno};
            take_back(0);
            return unchanged("beginning the transaction", err);
        }
        if (!batch.WriteMasterKey(id, record)) {
            const int err{errno};
            take_back(0);
            if (!batch.TxnAbort()) return unknown("writing the master key", err);
            return unchanged("writing the master key", err);
        }
        size_t touched = 0;
        for (const auto& [manager_id, manager] : m_spk_managers) {
            ++touched;
            if (!manager->EncryptKeys(master_key, &batch)) {
                const int err{errno};
                const bool restored{take_back(touched)};
                if (!batch.TxnAbort() || !restored) return unknown("writing the encrypted keys", err);
                return unchanged("writing the encrypted keys", err);
            }
        }
        // Rolled back by the engine at an earlier write, the transaction
        // has nothing left to commit.
        const bool commit_runs{batch.HasActiveTxn()};
        if (!batch.TxnCommit()) {
            const int err{errno};
            const bool restored{take_back(touched)};
            const bool aborted{batch.TxnAbort()};
            // A commit that failed at a write or a sync may have reached the
            // file (the next open may keep its pages), even when the
            // engine's rollback after it succeeds: what the file holds is
            // not known.
            if (commit_runs || !aborted || !restored) return unknown("committing the encrypted keys", err);
            return unchanged("committing the encrypted keys", err);
        }
    }
    // The encrypted keys are in the file: from here on the wallet is
    // encrypted, whatever fails later, and is told as such.
    return FinishEncryption(passphrase, had_managers, warning);
}

util::Result<void> CWallet::FinishEncryption(const SecureString& passphrase, bool had_managers,
                                             std::optional<bilingual_str>& warning)
{
    const auto encrypted_but = [this](const std::string& what) {
        WalletLogPrintf("The wallet is encrypted, but %s\n", what);
        return util::Error{BilingualFromText("The wallet is encrypted and locked now, but " + what)};
    };
    LockWallet();
    try {
        if (!UnlockWithPassphrase(passphrase)) {
            LockWallet();
            return encrypted_but("the new passphrase did not unlock it");
        }
    } catch (const std::exception& e) {
        // The master key leaves memory whatever failed.
        LockWallet();
        return encrypted_but(
            tinyformat::FormatToString("unlocking it with the new passphrase failed: %s", e.what()));
    }
    {
        // Fresh default managers, whose keys are born encrypted: the old
        // ones were plain in the file until now. As one group of writes, so
        // that managers the file does not get are not kept in memory either.
        GroupedWalletWrites writes{*this};
        std::string failure;
        try {
            SetupDescriptorsIfUsable();
        } catch (const std::exception& e) {
            const int err{errno};
            failure = tinyformat::FormatToString("%s; the wallet file %s could not be written (%s)", e.what(),
                                                 Database().FilePath(), EncryptionWriteCause(err));
            writes.Abort();
        }
        if (failure.empty() && !writes.Commit()) {
            failure = tinyformat::FormatToString("the wallet file %s could not be written (%s)",
                                                 Database().FilePath(), EncryptionWriteCause(errno));
        }
        if (!failure.empty()) {
            LockWallet();
            return encrypted_but("its new HD seed could not be stored: " + failure +
                                 ". The wallet goes on with its earlier descriptors, their keys encrypted");
        }
    }
    LockWallet();
    // Space that held plain keys goes back to the file system.
    if (had_managers && !Database().Compact()) {
        const int err{errno};
        const std::string what{tinyformat::FormatToString(
            "its file %s could not be rewritten (%s), so unused space in it may still hold the keys it held "
            "unencrypted before. Keep the file and copies of it from others",
            Database().FilePath(), EncryptionWriteCause(err))};
        WalletLogPrintf("The wallet is encrypted, but %s\n", what);
        warning = BilingualFromText("The wallet is encrypted and locked now, but " + what);
    }
    return {};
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
    const util::Result<bool> replaced{TryReplacePassphrase(old_passphrase, new_passphrase)};
    return replaced && *replaced;
}

util::Result<bool> CWallet::TryReplacePassphrase(const SecureString& old_passphrase,
                                                 const SecureString& new_passphrase)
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
        util::Result<void> stored{StoreRenewedMasterKey(id, renewed)};
        if (!stored) {
            // A wallet out of use keeps no key in memory (and refuses the
            // lock call itself).
            if (IsOutOfUse()) {
                Wipe(m_unlocked_master_key);
            } else if (was_locked) {
                LockWallet();
            }
            return util::Error{util::ResultErrorMessage(stored)};
        }
        record = renewed;
        if (was_locked) LockWallet();
        return true;
    }
    return false;
}

util::Result<void> CWallet::StoreRenewedMasterKey(unsigned int id, const CMasterKey& renewed)
{
    const auto unchanged = [this](const char* step, int err) {
        const std::string cause{EncryptionWriteCause(err)};
        WalletLogPrintf("Error: %s failed (%s); the wallet file is unchanged and the passphrase too\n", step,
                        cause);
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "the wallet file %s could not be written (%s); the passphrase is unchanged, the old one still "
            "opens the wallet. If its disk is full, free space on it and call walletpassphrasechange again",
            Database().FilePath(), cause))};
    };
    const auto unknown = [this](const char* step, int err) {
        const std::string cause{EncryptionWriteCause(err)};
        WalletLogPrintf("Error: %s failed (%s), and whether the wallet file holds the new passphrase is not "
                        "known; the wallet is out of use until it is loaded again\n",
                        step, cause);
        m_out_of_use = OutOfUse::PassphraseChange;
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "the wallet file %s could not be written (%s), and whether it holds the new passphrase is not "
            "known; the wallet is out of use. If its disk is full, free space on it, then unload the wallet "
            "and load it again, and see with walletpassphrase whether the old or the new passphrase opens it",
            Database().FilePath(), cause))};
    };
    // One transaction of its own, so that a failure before its commit is
    // known to leave the file as it was.
    WalletBatch batch{Database()};
    if (!batch.TxnBegin()) return unchanged("beginning the transaction of the master key record", errno);
    if (!batch.WriteMasterKey(id, renewed)) {
        const int err{errno};
        if (!batch.TxnAbort()) return unknown("writing the master key record", err);
        return unchanged("writing the master key record", err);
    }
    const bool commit_runs{batch.HasActiveTxn()};
    if (!batch.TxnCommit()) {
        const int err{errno};
        const bool aborted{batch.TxnAbort()};
        // As for the encryption's commit: one that ran and failed may have
        // reached the file, whatever the rollback after it answers.
        if (commit_runs || !aborted) return unknown("committing the master key record", err);
        return unchanged("committing the master key record", err);
    }
    return {};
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
