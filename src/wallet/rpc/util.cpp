/*
 * Turns the arguments and context of wallet RPC requests into checked values, and reports failures
 * as RPC errors with a code and text. A command first gets its wallet: the request path is read
 * for a name, the name or the sole loaded wallet is looked up in the wallet context, and a wallet
 * out of use is refused. Further helpers read passphrases, labels, paths and flags, or stop a
 * command when the wallet is locked or rescanning. The last ones append shared members to a result
 * object that the caller owns. No mutable state is kept here between calls; the only cache, of
 * descriptor texts, belongs to the caller.
 */
#include <wallet/rpc/util.h>

#include <common/rpc/protocol.h>
#include <common/startup/system.h>
#include <consensus/script/script.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <array>
#include <vector>

namespace wallet {

// The closing slash is part of the match: a path of "/wallet" alone names no wallet.
const std::string WALLET_ENDPOINT_BASE{"/wallet/"};

const std::string PASSPHRASE_REQUIRED_HELP{
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};

const RPCResult LAST_PROCESSED_BLOCK_DOC{
    RPCResult::Type::OBJ,
    "lastprocessedblock",
    "hash and height of the block this information was generated on",
    {
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    }};

// No value means that the path does not select a wallet, which differs from an empty name:
// "/wallet/" gives an empty string, and callers then look for a wallet of that name instead of
// falling back to the sole loaded one. The rest of the path is percent-decoded, so
// "/wallet/my%20coins" gives "my coins".
std::optional<std::string> WalletNameFromRequestPath(const JSONRPCRequest& request)
{
    if (!request.uri.starts_with(WALLET_ENDPOINT_BASE)) return std::nullopt;
    return PercentDecode(std::string_view{request.uri}.substr(WALLET_ENDPOINT_BASE.size()));
}

WalletContext& RequireWalletContext(const std::any& context)
{
    // Exactly the pointer type the loader stores: the node context, or any
    // other holder, is refused.
    WalletContext* const* stored{std::any_cast<WalletContext*>(&context)};
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the first
    // test catches a wrong type and the second a stored null pointer.
    if (!stored || !*stored) throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Wallet context not found");
    return **stored;
}

namespace {
//! A passphrase argument of at most `limit` bytes in locked memory (-8 for
//! a longer one, naming the limit).
SecureString PassphraseUpTo(const UniValue& value, size_t limit)
{
    const std::string& text{value.get_str()};
    // The size counts bytes, not characters, so a two-byte UTF-8 letter uses up two; a text of
    // exactly the limit passes.
    if (text.size() > limit) {
        throw BuildRPCErrorObject(
            RPC_INVALID_PARAMETER,
            tinyformat::FormatToString("Passphrase is too long (more than %u bytes)", limit));
    }
    SecureString passphrase;
    passphrase.reserve(100);
    // Copying by pointer and length keeps any zero byte inside the passphrase, where a C string
    // copy would stop.
    passphrase.assign(text.data(), text.size());
    return passphrase;
}
} // namespace

SecureString NewPassphraseParam(const UniValue& value) { return PassphraseUpTo(value, MAX_PASSPHRASE_SIZE); }

// Has a limit of its own, separate from the one for new passphrases, so changing either constant
// leaves the other check as it was.
SecureString ExistingPassphraseParam(const UniValue& value)
{
    return PassphraseUpTo(value, MAX_EXISTING_PASSPHRASE_SIZE);
}

namespace {
/** A wallet out of use (its file's state not known after a failed
 *  encryption) is shown to no command: what it would show may not be what
 *  its file holds. Unloading finds it by name. */
std::shared_ptr<CWallet> RequireInUse(std::shared_ptr<CWallet> wallet)
{
    if (wallet->IsOutOfUse()) {
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, wallet->OutOfUseError().untranslated + " (wallet \"" +
                                                        wallet->GetName() + "\").");
    }
    return wallet;
}
} // namespace

// A name in the path decides alone: if that wallet is not loaded the call fails, even when exactly
// one other wallet is. Only without a name is the sole loaded wallet taken.
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context{RequireWalletContext(request.context)};
    if (const std::optional<std::string> name{WalletNameFromRequestPath(request)}) {
        std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, *name)};
        if (!wallet) {
            throw BuildRPCErrorObject(RPC_WALLET_NOT_FOUND,
                                      "Requested wallet does not exist or is not loaded");
        }
        return RequireInUse(std::move(wallet));
    }
    size_t count{0};
    if (std::shared_ptr<CWallet> wallet{SoleLoadedWallet(context, count)})
        return RequireInUse(std::move(wallet));
    // The lookup's count tells the two failures apart: several loaded wallets need a choice by
    // path, while zero means there is nothing to choose.
    if (count > 0) {
        throw BuildRPCErrorObject(
            RPC_WALLET_NOT_SPECIFIED,
            "Multiple wallets are loaded. Please select which wallet to use by requesting the "
            "RPC through the /wallet/<walletname> URI path.");
    }
    throw BuildRPCErrorObject(RPC_WALLET_NOT_FOUND,
                              "No wallet is loaded. Load a wallet using loadwallet or create a new one with "
                              "createwallet. (Note: A default wallet is no longer automatically created)");
}

// Works on names only and does not look the wallet up, so it also serves a name that is not loaded
// or a wallet out of use. Path and parameter may both be given if they agree after decoding.
std::string ResolveWalletNameParam(const JSONRPCRequest& request, std::optional<std::string_view> wallet_name)
{
    if (std::optional<std::string> endpoint_name{WalletNameFromRequestPath(request)}) {
        if (wallet_name && *wallet_name != *endpoint_name) {
            throw BuildRPCErrorObject(
                RPC_INVALID_PARAMETER,
                "The RPC endpoint wallet and the wallet name parameter specify different wallets");
        }
        return *endpoint_name;
    }
    if (!wallet_name) {
        throw BuildRPCErrorObject(
            RPC_INVALID_PARAMETER,
            "Either the RPC endpoint wallet or the wallet name parameter must be provided");
    }
    return std::string{*wallet_name};
}

namespace {

//! The error code of each failure status from BadFormat (2) on.
constexpr std::array<int, 11> LOAD_FAILURE_CODES{
    RPC_WALLET_NOT_FOUND,         // 2: not in a required or recognised format
    RPC_WALLET_NOT_FOUND,         // 3: a legacy wallet that must be migrated
    RPC_WALLET_ALREADY_LOADED,    // 4: the wallet's file is loaded already
    RPC_WALLET_ALREADY_EXISTS,    // 5: the database to create or restore exists
    RPC_WALLET_NOT_FOUND,         // 6: the database path does not exist
    RPC_WALLET_ERROR,             // 7: creation failed
    RPC_WALLET_ERROR,             // 8: loading failed or in progress
    RPC_WALLET_ERROR,             // 9: verification of a new database failed
    RPC_WALLET_ENCRYPTION_FAILED, // 10: encrypting the new wallet failed
    RPC_INVALID_PARAMETER,        // 11: the backup file does not exist
    RPC_INVALID_PARAMETER,        // 12: an empty name where one is needed
};

} // namespace

// Returns quietly when there is a wallet, whatever the status says; otherwise it always throws.
void ThrowOnWalletLoadFailure(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status,
                              const bilingual_str& error)
{
    if (wallet) return;
    // The table starts at status 2, hence the shift: status 4 gives index 2, already loaded.
    // Status 1 gives -1 and status 13 gives 11, both outside the 11 entries, so they fall back to
    // the general wallet error. A new status must keep the table in step with the enum's order.
    const int index{static_cast<int>(status) - 2};
    const int code{index >= 0 && index < static_cast<int>(LOAD_FAILURE_CODES.size())
                       ? LOAD_FAILURE_CODES[index]
                       : RPC_WALLET_ERROR};
    throw BuildRPCErrorObject(code, error.untranslated);
}

// The caller picks the error code and the wording for `what`, so one conversion serves different
// parameters.
fs::path PathParam(const std::string& text, int code, const std::string& what)
{
    util::Result<fs::path> path{PathFromText(text, what)};
    if (!path) throw BuildRPCErrorObject(code, util::ResultErrorMessage(path).untranslated);
    return std::move(*path);
}

std::string ReadLabelParam(const UniValue& value)
{
    static const std::string empty_label;
    if (value.is_null()) return empty_label;
    const std::string& label{value.get_str()};
    // "*" is refused as a label; null and "" both give the empty label.
    if (label == "*") throw BuildRPCErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "Invalid label name");
    return label;
}

// A missing argument follows the wallet's flag. An explicit false is accepted with or without the
// flag, while true needs it.
bool ReadAvoidReuseParam(const CWallet& wallet, const UniValue& param)
{
    const bool can_avoid_reuse{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    if (param.is_null()) return can_avoid_reuse;
    const bool avoid_reuse{param.read_bool()};
    if (avoid_reuse && !can_avoid_reuse) {
        throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                  "wallet does not have the \"avoid reuse\" feature enabled");
    }
    return avoid_reuse;
}

// Always throws and does not itself test whether a scan runs, so call it only once that is known.
// A scan by the node is reported first, as the advice to abort below is meant for other rescans.
void ThrowRescanRunning(const CWallet& wallet)
{
    if (wallet.m_scan_by_node)
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, NodeScanRunningText(wallet.GetName()));
    std::string text{"Wallet is currently rescanning. Abort existing rescan or wait."};
    // The node's catch-up waiting behind that rescan runs once it ends: an
    // abort ends only the rescan.
    if (wallet.NodeCatchUpComing()) {
        text += tinyformat::FormatToString(
            " Once it has ended, the node catches wallet \"%s\" up on blocks it has not scanned yet, a scan "
            "that abortrescan does not stop.",
            wallet.GetName());
    }
    throw BuildRPCErrorObject(RPC_WALLET_ERROR, text);
}

void RequireUnlockedWallet(const CWallet& wallet)
{
    if (wallet.IsWalletLocked()) {
        throw BuildRPCErrorObject(RPC_WALLET_UNLOCK_NEEDED,
                                  "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

// Hash and height come from two calls, so they describe one block only if the wallet's last block
// cannot change in between.
void PushLastProcessedBlock(UniValue& entry, const CWallet& wallet)
{
    UniValue block{UniValue::JOBJ};
    block.append_pair("hash", wallet.GetLastBlockHash().HexText());
    block.append_pair("height", wallet.GetLastBlockHeight());
    entry.set_member("lastprocessedblock", std::move(block));
}

// For a single script: the cache lives for this call only. Callers with many scripts should pass
// their own to the overload below.
void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry)
{
    ParentDescriptorTexts texts;
    PushParentDescriptors(wallet, script, entry, texts);
}

void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry,
                           ParentDescriptorTexts& texts)
{
    // Set on the entry even when it stays empty, so a reader such as listunspent can rely on the
    // member being there.
    UniValue parent_descs{UniValue::JARR};
    for (ScriptPubKeyMan* manager : wallet.ManagersForScript(script)) {
        const auto* descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (!descriptor_manager) continue;
        // Keyed by the manager's address, so the cache must not outlive the managers. A thousand
        // scripts of one manager render its descriptor once, and the later ones reuse the text.
        auto [it, added]{texts.try_emplace(descriptor_manager)};
        if (added) {
            const WalletDescriptor desc{descriptor_manager->GetWalletDescriptor()};
            // The empty provider offers no private keys; the descriptor's key cache is passed
            // along for what the normalized form needs.
            const FlatSigningProvider dummy_provider;
            CHECK_NONFATAL(desc.descriptor->ToNormalizedString(dummy_provider, it->second, &desc.key_cache));
        }
        parent_descs.append(it->second);
    }
    entry.set_member("parent_descs", std::move(parent_descs));
}

} // namespace wallet
