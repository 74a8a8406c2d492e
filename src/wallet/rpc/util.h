// What every wallet command shares: finding the wallet a request addresses,
// reconciling a wallet-name argument with the request path, the errors of a
// failed load, the label and avoid-reuse arguments, the unlocked-wallet
// check, two result fragments, and the help texts several commands quote.
//
// Nothing here keeps state between calls; the constants are built at start-up
// and only read afterwards, by any number of RPC worker threads.
#ifndef ZARNOCK_WALLET_RPC_UTIL_H
#define ZARNOCK_WALLET_RPC_UTIL_H

#include <common/rpc/request.h>
#include <crypto/memory/secure.h>
#include <node/rpc/util.h>
#include <util/files/fs.h>
#include <util/json/univalue.h>
#include <util/strings/translation.h>
#include <wallet/db/db.h>
#include <wallet/wallet/wallet.h>

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CScript;

namespace wallet {

class CWallet;
class DescriptorScriptPubKeyMan;
struct WalletContext;

//! The request-path prefix that names a wallet: "/wallet/".
extern const std::string WALLET_ENDPOINT_BASE;

//! The sentence appended to the help summary of commands that use private
//! keys; one line break before and one after it.
extern const std::string PASSPHRASE_REQUIRED_HELP;

//! The documentation of the "lastprocessedblock" result member.
extern const RPCResult LAST_PROCESSED_BLOCK_DOC;

//! The longest new passphrase a wallet command accepts, in bytes: far below
//! the largest block of locked memory, so that a passphrase (two of them
//! while one is changed) always fits there.
constexpr size_t MAX_PASSPHRASE_SIZE{65536};

//! The longest passphrase a wallet command accepts for a wallet that has it
//! already, in bytes: what one block of locked memory holds with the text's
//! terminating zero. Passphrases up to that size have encrypted wallets
//! (the bound on new ones is narrower), and each must still unlock, re-key
//! and migrate its wallet.
constexpr size_t MAX_EXISTING_PASSPHRASE_SIZE{LockedPool::ARENA_SIZE - 1};

/** A new passphrase argument (createwallet, encryptwallet, the new one of
 *  walletpassphrasechange) copied whole (embedded zero bytes included) into
 *  locked memory; room for 100 characters is taken at once so that a usual
 *  passphrase never leaves a copy behind in a grown buffer. Throws -8 for
 *  one longer than MAX_PASSPHRASE_SIZE, naming the limit and never the
 *  passphrase. */
SecureString NewPassphraseParam(const UniValue& value);

/** The same for a passphrase the wallet already has (walletpassphrase, the
 *  old one of walletpassphrasechange, migratewallet): -8 only for one
 *  longer than MAX_EXISTING_PASSPHRASE_SIZE, which no block of locked
 *  memory could hold. */
SecureString ExistingPassphraseParam(const UniValue& value);

/** The wallet the request addresses: the wallet named by a "/wallet/" path,
 *  or the only loaded wallet. The request must be executing (non-fatal
 *  check). Throws -32603 without a wallet context, -18 for a named wallet
 *  that is not loaded or when none is loaded, -19 when several are loaded
 *  and none is named. The pointer keeps the wallet alive for the call. */
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);

/** The percent-decoded rest of a path that begins with "/wallet/" (possibly
 *  empty, possibly holding "/"); nothing for any other path. */
std::optional<std::string> WalletNameFromRequestPath(const JSONRPCRequest& request);

/** The wallet context the loader put into the request; -32603 "Wallet
 *  context not found" for an empty holder, another type or a null pointer. */
WalletContext& RequireWalletContext(const std::any& context);

/** The wallet a command names both by path and by argument: the path's name
 *  when the argument is absent or equal, else -8; the argument when the path
 *  names none, -8 when neither names one. Checks nothing else. */
std::string ResolveWalletNameParam(const JSONRPCRequest& request,
                                   std::optional<std::string_view> wallet_name);

/** After a load, create or restore: nothing when `wallet` is set, else throws
 *  the error's untranslated text with the code the status selects. */
void ThrowOnWalletLoadFailure(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status,
                              const bilingual_str& error);

/** The text of a path argument as a path; a text with a NUL character,
 *  which no path can carry, fails with `code` and a message that begins
 *  with `what` instead of the path type's own exception. Text that is not
 *  UTF-8 still raises the conversion error. */
fs::path PathParam(const std::string& text, int code, const std::string& what);

/** A label argument: null gives the empty label, "*" fails with -11; a value
 *  that is not a string raises its type error. */
std::string ReadLabelParam(const UniValue& value);

/** The avoid-reuse argument: null gives the wallet's flag; true on a wallet
 *  without the flag fails with -4. */
bool ReadAvoidReuseParam(const CWallet& wallet, const UniValue& param);

//! -13 when the wallet is encrypted and locked.
void RequireUnlockedWallet(const CWallet& wallet);

/** The -4 refusal of a command that needs the wallet's rescan slot while a
 *  scan holds it: one a command started may be aborted, one the node
 *  started itself (catching up) only waited for. */
[[noreturn]] void ThrowRescanRunning(const CWallet& wallet);

/** Sets "lastprocessedblock" of `entry` to the wallet's last processed block
 *  ("hash", then "height"). The caller holds the wallet lock; a wallet that
 *  processed no block breaks an assertion. */
void PushLastProcessedBlock(UniValue& entry, const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** Sets "parent_descs" of `entry` to the normalised texts of the wallet's
 *  descriptors that know `script` (an empty array when none does). */
void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry);

//! The normalised descriptor texts one call has rendered, by manager.
using ParentDescriptorTexts = std::map<const DescriptorScriptPubKeyMan*, std::string>;

/** The same, rendering each descriptor once for all the entries of one call
 *  (its key cache and text do not change while the wallet lock is held):
 *  a listing of many coins of one descriptor encodes its keys once. */
void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry,
                           ParentDescriptorTexts& texts);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_UTIL_H
