// The four commands of wallet encryption: encrypting a wallet for the first
// time, changing its passphrase, unlocking it for a bounded time with a
// relock task on the node's scheduler, and locking it at once.
//
// Passphrases stay in locked memory (SecureString) from the moment they are
// read; none of them ever reaches an error text or a log line.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <crypto/memory/secure.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/threads/scheduler.h>
#include <util/threads/sync.h>
#include <util/time/time.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wallet {

namespace {

//! The longest unlock: about three years.
constexpr int64_t MAX_UNLOCK_SECONDS{100000000};

// Searches the whole length of the string, so a zero byte in the middle counts: for the five bytes
// a, b, zero, c, d it is found at position 2. The result picks an error text after a passphrase
// has been rejected; it is not a reason to reject one.
bool HasZeroByte(const SecureString& passphrase) { return passphrase.find('\0') != SecureString::npos; }

// Shared by the commands that take a passphrase, so that they refuse an empty one with the same
// code and text. It never returns, so callers can go on as if the passphrase were not empty.
[[noreturn]] void ThrowEmptyPassphrase()
{
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "passphrase cannot be empty");
}

//! Whether the scan holding the wallet runs under the node's own
//! reservation, which never takes the passphrase: it needs no keys.
bool NodeHoldsScan(const CWallet& wallet)
{
    // All three conditions are needed: a scan is running, the node started it, and the wallet was
    // not unlocked for it. A node scan with m_unlocked_for_scan set gives false, and walletlock
    // then treats it like any other blocking scan.
    return wallet.m_scanning && wallet.m_scan_by_node && !wallet.m_unlocked_for_scan;
}

/** -4 while a rescan holds the wallet, or a catch-up of the node's own is
 *  due on it; `action` ends the sentence. The refusal names the wallet, and
 *  for a command's rescan the node's catch-up when one follows it. */
void RequireNoRescan(const CWallet& wallet, const std::string& action)
{
    // Nothing is running yet, but a catch-up is due. This has to be tested separately, because the
    // two checks below look only at a running scan and would let the command through in the gap
    // before it starts.
    if (!wallet.m_scanning && wallet.NodeCatchUpComing()) {
        throw BuildRPCErrorObject(
            RPC_WALLET_ERROR,
            tinyformat::FormatToString(
                "Error: wallet \"%s\" is waiting for the node to catch it up on blocks it has not scanned "
                "yet "
                "(after the scans before it), a scan that abortrescan does not stop. Please wait until that "
                "scan has run (getwalletinfo shows \"scanning\" while it runs and \"scanning\": false once "
                "it has finished) before %s.",
                wallet.GetName(), action));
    }
    // Tested before the general case below, whose advice to call abortrescan would be useless for
    // a scan which that command does not stop.
    if (wallet.m_scanning && wallet.m_scan_by_node) {
        throw BuildRPCErrorObject(
            RPC_WALLET_ERROR,
            tinyformat::FormatToString(
                "Error: wallet \"%s\" is currently catching up on blocks it has not scanned yet, a scan the "
                "node started itself that abortrescan does not stop. Please wait until it has finished "
                "(getwalletinfo shows \"scanning\": false) before %s.",
                wallet.GetName(), action));
    }
    // What remains is a rescan started by a command. If neither this nor the checks above apply,
    // the function returns normally and the caller may proceed.
    if (wallet.m_scanning) {
        std::string text{tinyformat::FormatToString(
            "Error: wallet \"%s\" is currently being used to rescan the blockchain for related "
            "transactions. Please call `abortrescan` before %s.",
            wallet.GetName(), action)};
        // An abort ends only that rescan: the catch-up waiting behind it runs then.
        if (wallet.NodeCatchUpComing()) {
            // Tells the caller in advance that a retry straight after abortrescan can still be
            // refused, this time by one of the first two checks.
            text +=
                " Once that rescan has ended, the node catches the wallet up on blocks it has not scanned "
                "yet, a scan that abortrescan does not stop.";
        }
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, text);
    }
}

// Takes the presence of master keys as the sign of an encrypted wallet, whether it is locked or
// unlocked at the moment. The command name serves only the error text.
void RequireEncrypted(const CWallet& wallet, const std::string& command)
{
    if (!wallet.HasMasterKeys()) {
        throw BuildRPCErrorObject(RPC_WALLET_WRONG_ENC_STATE,
                                  "Error: running with an unencrypted wallet, but " + command +
                                      " was called.");
    }
}

/** Locks the wallet when its deadline is still `deadline`; a later unlock,
 *  a walletlock or an earlier relock has superseded the task otherwise. A
 *  wallet unloaded meanwhile is left alone: the task holds only a weak
 *  reference, so it never keeps one alive. */
void RelockIfDue(const std::weak_ptr<CWallet>& weak_wallet, int64_t deadline)
{
    // Promoting the weak reference keeps the wallet alive for the rest of the function. As it is
    // declared before the two guards, it is released after them, so the mutexes cannot vanish
    // while they are held.
    const std::shared_ptr<CWallet> wallet{weak_wallet.lock()};
    if (!wallet) return;
    // The key state mutex comes before the wallet mutex, as in walletlock, encryptwallet and
    // walletpassphrasechange. Taking the two in the opposite order anywhere could deadlock against
    // these.
    LockGuard key_state{wallet->m_key_state_mutex};
    LockGuard lock{wallet->m_wallet_mutex};
    // The deadline works as a ticket and is compared for equality, not against the clock. An
    // unlock at 1000 for 60 seconds stores 1060; another at 1010 for 100 seconds stores 1110. The
    // first task wakes, finds 1110 instead of 1060 and leaves the wallet open; the second one
    // locks it.
    if (wallet->m_unlocked_until != deadline) return;
    wallet->LockWallet();
    // Zero marks that no unlock is pending. If two unlocks share a deadline, the first task locks
    // the wallet and the second then finds 0 and does nothing.
    wallet->m_unlocked_until = 0;
}

} // namespace

// The handler unlocks the wallet and stores a deadline under the wallet mutex, then queues
// RelockIfDue with that same deadline. It does not call RequireNoRescan, so a running scan is no
// ground for refusal here.
RPCMethod walletpassphrase()
{
    return RPCMethod{
        "walletpassphrase",
        "Stores the wallet decryption key in memory for 'timeout' seconds.\nThis is needed prior to "
        "performing "
        "transactions related to private keys such as sending zarnocks\n\nNote:\nIssuing the "
        "walletpassphrase "
        "command while the wallet is already unlocked will set a new unlock\ntime that overrides the old "
        "one.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The wallet passphrase"},
            {"timeout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{"\nUnlock the wallet for 60 seconds\n" +
                    HelpExampleCommandLine("walletpassphrase", "\"my pass phrase\" 60") +
                    "\nLock the wallet again (before 60 seconds)\n" +
                    HelpExampleCommandLine("walletlock", "") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("walletpassphrase", "\"my pass phrase\", 60")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Held until the task is queued, so that two calls write their
            // deadlines and queue their tasks in the same order.
            LockGuard relock_order{wallet->m_relock_timer_mutex};
            // Only fetched here. Its check waits until the arguments have been validated, so a
            // caller's mistake is reported before a missing scheduler.
            CScheduler* scheduler{RequireWalletContext(request.context).scheduler};
            int64_t deadline;
            int64_t timeout;
            {
                // The inner block limits how long the wallet mutex is held; deadline and timeout
                // are declared outside because the scheduling step needs them afterwards.
                LockGuard lock{wallet->m_wallet_mutex};
                RequireEncrypted(*wallet, "walletpassphrase");
                const SecureString passphrase{ExistingPassphraseParam(request.params[0])};
                timeout = request.params[1].read_int<int64_t>();
                // Zero is accepted: the deadline is then the current second and the relock task is
                // due at once.
                if (timeout < 0) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Timeout cannot be negative.");
                }
                // Larger values are shortened without an error: 200000000 becomes 100000000. The
                // cap comes before the addition below, so a huge timeout cannot overflow the
                // deadline.
                timeout = std::min(timeout, MAX_UNLOCK_SECONDS);
                if (passphrase.empty()) ThrowEmptyPassphrase();
                // Without the scheduler no relock could ever run: refuse
                // before the key is in memory.
                CHECK_NONFATAL(scheduler);
                if (!wallet->UnlockWithPassphrase(passphrase)) {
                    // Reached only after a failed unlock, so a passphrase that contains a zero
                    // byte and is correct works like any other. The check merely chooses the more
                    // helpful text; the error code is the same in both cases.
                    if (HasZeroByte(passphrase)) {
                        throw BuildRPCErrorObject(
                            RPC_WALLET_PASSPHRASE_INCORRECT,
                            "Error: The wallet passphrase entered is incorrect. It contains a null character "
                            "(ie "
                            "- a zero byte). If the passphrase was set with a version of this software prior "
                            "to "
                            "25.0, please try again with only the characters up to — but not including — the "
                            "first null character. If this is successful, please set a new passphrase to "
                            "avoid "
                            "this issue in the future.");
                    }
                    throw BuildRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT,
                                              "Error: The wallet passphrase entered was incorrect.");
                }
                // Placed after the successful unlock and still under the wallet mutex, so the
                // relock task cannot lock the wallet in the middle of the refill.
                wallet->RefillKeyPool(0);
                deadline = GetTimeSeconds() + timeout;
                // Overwrites the deadline of an earlier unlock, which turns that unlock's task
                // into a no-op. A new call can therefore shorten the time as well as extend it.
                wallet->m_unlocked_until = deadline;
            }
            // The wallet lock is released first: the scheduler's queue lock
            // is never taken under it.
            const std::weak_ptr<CWallet> weak_wallet{wallet};
            // The lambda carries the deadline by value, so it still holds this call's number when
            // a later call has changed the wallet's field. Tasks are not cancelled; outdated ones
            // run and return early.
            scheduler->scheduleAt([weak_wallet, deadline] { RelockIfDue(weak_wallet, deadline); },
                                  CScheduler::Clock::now() + std::chrono::seconds{timeout});
            return UniValue{};
        }};
}

// Locks at once and clears the deadline, which also disarms relock tasks still in the queue: they
// find 0 where they expect their own deadline. Calling it on a wallet that is already locked
// passes the same checks and is no error.
RPCMethod walletlock()
{
    return RPCMethod{
        "walletlock",
        "Removes the wallet encryption key from memory, locking the wallet.\nAfter calling this method, you "
        "will "
        "need to call walletpassphrase again\nbefore being able to call any methods which require the wallet "
        "to be "
        "unlocked.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{"\nSet the passphrase for 2 minutes to perform a transaction\n" +
                    HelpExampleCommandLine("walletpassphrase", "\"my pass phrase\" 120") +
                    "\nPerform a send (requires passphrase set)\n" +
                    HelpExampleCommandLine("sendtoaddress", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\" 1.0") +
                    "\nClear the passphrase since we are done before 2 minutes is up\n" +
                    HelpExampleCommandLine("walletlock", "") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("walletlock", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireEncrypted(*wallet, "walletlock");
            // The node's own scans (running or due) need no keys: they do not
            // keep an unlocked wallet from being locked.
            if (wallet->m_scanning && !NodeHoldsScan(*wallet)) RequireNoRescan(*wallet, "locking the wallet");
            LockGuard key_state{wallet->m_key_state_mutex};
            LockGuard lock{wallet->m_wallet_mutex};
            wallet->LockWallet();
            wallet->m_unlocked_until = 0;
            return UniValue{};
        }};
}

// Refuses wallets for which encryption makes no sense or is already done, then leaves the work to
// TryEncryptWallet. The rest of the handler sorts its outcome into failed, encrypted with a
// problem, and encrypted.
RPCMethod encryptwallet()
{
    return RPCMethod{
        "encryptwallet",
        "Encrypts the wallet with 'passphrase'. This is for first time encryption.\nAfter this, any calls "
        "that "
        "interact with private keys such as sending or signing \nwill require the passphrase to be set prior "
        "to "
        "making these calls.\nUse the walletpassphrase call for this, and then walletlock call.\nIf the "
        "wallet is "
        "already encrypted, use the walletpassphrasechange call.\n** IMPORTANT **\nFor security reasons, the "
        "encryption process will generate a new HD seed, resulting\nin the creation of a fresh set of active "
        "descriptors. Therefore, it is crucial to\nsecurely back up the newly generated wallet file using "
        "the "
        "backupwallet RPC.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be "
             "long."},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with further instructions"},
        RPCExamples{"\nEncrypt your wallet\n" +
                    HelpExampleCommandLine("encryptwallet", "\"my pass phrase\"") +
                    "\nNow set the passphrase to use the wallet, such as for signing or sending zarnock\n" +
                    HelpExampleCommandLine("walletpassphrase", "\"my pass phrase\"") +
                    "\nNow we can do something like sign\n" +
                    HelpExampleCommandLine("signmessage", "\"address\" \"test message\"") +
                    "\nNow lock the wallet again by removing the passphrase\n" +
                    HelpExampleCommandLine("walletlock", "") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("encryptwallet", "\"my pass phrase\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Checked ahead of the encryption state, so a wallet without private keys gets this
            // reason and not a hint about passphrases.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw BuildRPCErrorObject(RPC_WALLET_ENCRYPTION_FAILED,
                                          "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            if (wallet->HasMasterKeys()) {
                throw BuildRPCErrorObject(
                    RPC_WALLET_WRONG_ENC_STATE,
                    "Error: running with an encrypted wallet, but encryptwallet was called.");
            }
            // Stricter than walletlock: the node's own catch-up, running or due, holds this
            // command back as well.
            RequireNoRescan(*wallet, "encrypting the wallet");
            LockGuard key_state{wallet->m_key_state_mutex};
            LockGuard lock{wallet->m_wallet_mutex};
            const SecureString passphrase{NewPassphraseParam(request.params[0])};
            if (passphrase.empty()) ThrowEmptyPassphrase();
            std::optional<bilingual_str> warning;
            // There are two channels for trouble: the result carries a failure, while the warning
            // can be set even though the result is a success. Both have to be looked at.
            const util::Result<void> encrypted{wallet->TryEncryptWallet(passphrase, warning)};
            if (!encrypted) {
                const std::string why{util::ResultErrorMessage(encrypted).untranslated};
                // A step after the commit failed: the wallet is encrypted,
                // and the answer says so rather than that it failed.
                if (wallet->HasMasterKeys() && !wallet->IsOutOfUse()) {
                    throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error: " + why + ".");
                }
                throw BuildRPCErrorObject(RPC_WALLET_ENCRYPTION_FAILED,
                                          "Error: Failed to encrypt the wallet: " + why + ".");
            }
            // The wallet is encrypted at this point, yet the caller gets an error in place of the
            // usual instructions. A client should not read RPC_WALLET_ERROR from this command as a
            // sign that the wallet is still unencrypted.
            if (warning) throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error: " + warning->untranslated + ".");
            return "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need "
                   "to "
                   "make a new backup with the backupwallet RPC.";
        }};
}

// Needs the old passphrase even when the wallet is currently unlocked. The handler itself leaves
// m_unlocked_until alone, so a relock task queued earlier still matches its deadline.
RPCMethod walletpassphrasechange()
{
    return RPCMethod{
        "walletpassphrasechange",
        "Changes the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The current passphrase"},
            {"newpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The new passphrase"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCommandLine("walletpassphrasechange", "\"old one\" \"new one\"") +
                    HelpExampleJsonRpc("walletpassphrasechange", "\"old one\", \"new one\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireEncrypted(*wallet, "walletpassphrasechange");
            // As in encryptwallet, both a command's rescan and the node's own catch-up stand in
            // the way, whether the latter is running or only due.
            RequireNoRescan(*wallet, "changing the passphrase");
            LockGuard key_state{wallet->m_key_state_mutex};
            LockGuard lock{wallet->m_wallet_mutex};
            const SecureString old_passphrase{ExistingPassphraseParam(request.params[0])};
            const SecureString new_passphrase{NewPassphraseParam(request.params[1])};
            // Both are read before either is tested, and the error does not say which of the two
            // was empty.
            if (old_passphrase.empty() || new_passphrase.empty()) ThrowEmptyPassphrase();
            // Three outcomes are possible: an error when storing failed, false when the old
            // passphrase did not fit, and true when the change was made. Treating false like an
            // error would blame the file for a typing mistake.
            const util::Result<bool> replaced{wallet->TryReplacePassphrase(old_passphrase, new_passphrase)};
            // The record could not be stored: the file is to blame, not the
            // passphrase, and the text says what the file holds now.
            if (!replaced) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                          "Error: Failed to change the wallet passphrase: " +
                                              util::ResultErrorMessage(replaced).untranslated + ".");
            }
            // Reading the value is valid only because the error case has already thrown above.
            if (!*replaced) {
                // Only the old passphrase decides which text applies.
                if (HasZeroByte(old_passphrase)) {
                    throw BuildRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT,
                                              "Error: The old wallet passphrase entered is incorrect. It "
                                              "contains a null character (ie - "
                                              "a zero byte). If the old passphrase was set with a version of "
                                              "this software prior to 25.0, "
                                              "please try again with only the characters up to — but not "
                                              "including — the first null "
                                              "character.");
                }
                throw BuildRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT,
                                          "Error: The wallet passphrase entered was incorrect.");
            }
            return UniValue{};
        }};
}

} // namespace wallet
