// The HD-key commands: listing the extended keys a descriptor wallet's
// descriptors are built on, adding one as an unused(KEY) descriptor,
// building a type's standard descriptors from one, and deriving below one.
// Private key material stays in CKey's secure memory; an extended private
// key reaches a reply only when the caller asks for it, and never an error
// text or a log line.
#include <wallet/rpc/wallet.h>

#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/rpc/protocol.h>
#include <common/script/descriptor.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/keypath.h>
#include <util/threads/sync.h>
#include <util/time/time.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>
#include <wallet/walletutil/walletutil.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace wallet {

namespace {

// Implements four commands that work on extended keys through the wallet's descriptor managers and
// report failures as RPC errors. An xpub printed by gethdkeys is what the "hdkey" option of
// createwalletdescriptor and derivehdkey takes. A key stored by addhdkey is preferred by
// derivehdkey when no key is named, whereas createwalletdescriptor looks only at active
// descriptors and must be told to use it. Each command holds the wallet mutex while it works with
// managers, and where a manager's own lock is needed it is taken second. The helpers below turn
// missing options, undecodable keys and unknown private keys into defaults or errors.
const std::string PRIVATE_KEY_RESULT_HELP{"The extended private key if \"private\" is true"};

//! A boolean member of an options object: false when missing or null.
bool OptionFlag(const UniValue& options, const std::string& name)
{
    // Looking up an absent key yields a null value, so a missing member and an explicit null take
    // the same way out and read_bool runs only on a value that was given.
    const UniValue& value{options[name]};
    return !value.is_null() && value.read_bool();
}

//! The options argument, or an empty object for null.
UniValue OptionsParam(const UniValue& param) { return param.is_null() ? UniValue{UniValue::JOBJ} : param; }

//! The extended public key of an "hdkey" option; -5 when it does not decode.
ExtPubKey ParseHDKeyOption(const UniValue& value)
{
    // A failed decode does not throw but comes back as a key with an invalid public part, so the
    // check has to precede any use. The error leaves the given text out, which keeps a private key
    // pasted here by mistake from being echoed.
    const ExtPubKey xpub{ParseExtPubKey(value.get_str())};
    if (!xpub.pubkey.IsValid()) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                  "Unable to parse HD key. Please provide a valid xpub");
    }
    return xpub;
}

//! The only key of a pool (keys told apart by public key and chain code),
//! or nothing when it holds none or several.
std::optional<ExtPubKey> SoleKey(const CWallet::HDPubKeyMap& pool)
{
    // Empty and ambiguous pools give the same answer. A caller that wants separate messages for
    // them, as derivehdkey does, has to look at the size itself.
    if (pool.size() != 1) return std::nullopt;
    return pool.begin()->first;
}

// Gets the private counterpart of an xpub, or throws, so callers can go on without a check. This
// is where a well-formed xpub that is foreign to the wallet, or only watched by it, is turned
// down. The error may name the key because the xpub is public.
CExtKey RequireExtKey(const CWallet& wallet, const ExtPubKey& xpub)
{
    std::optional<CExtKey> key{wallet.ExtKeyForXpub(xpub)};
    if (!key) {
        throw BuildRPCErrorObject(
            RPC_INVALID_ADDRESS_OR_KEY,
            tinyformat::FormatToString("Private key for %s is not known", FormatExtPubKey(xpub)));
    }
    // The optional's content is not a local variable, so a plain return would copy the private
    // key; the move avoids a second copy.
    return std::move(*key);
}

// Shared by createwalletdescriptor and derivehdkey. The former also gives it when there is no
// active key at all, the latter only when there are several.
const std::string AMBIGUOUS_ACTIVE_KEY{
    "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"};

//! One descriptor of a key in the listing: text, active, holds the key.
using KeyUse = std::tuple<std::string, bool, bool>;

} // namespace

// Works in two passes: the first walks every key and its managers and collects descriptor texts
// and, on request, private keys; the second turns the collected maps into the reply. Splitting
// them lets has_private be settled over all descriptors of a key before its entry is written.
RPCMethod gethdkeys()
{
    return RPCMethod{
        "gethdkeys",
        "List all VIP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"active_only", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Show the keys for only active descriptors"},
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private keys"},
             }},
        },
        RPCResult{
            RPCResult::Type::ARR,
            "",
            "",
            {
                {RPCResult::Type::OBJ,
                 "",
                 "",
                 {
                     {RPCResult::Type::STR, "xpub", "The extended public key"},
                     {RPCResult::Type::BOOL, "has_private",
                      "Whether the wallet has the private key for this xpub"},
                     {RPCResult::Type::STR, "xprv", /*optional=*/true, PRIVATE_KEY_RESULT_HELP},
                     {RPCResult::Type::ARR,
                      "descriptors",
                      "Array of descriptor objects that use this HD key",
                      {
                          {RPCResult::Type::OBJ,
                           "",
                           "",
                           {
                               {RPCResult::Type::STR, "desc", "Descriptor string public representation"},
                               {RPCResult::Type::BOOL, "active",
                                "Whether this descriptor is currently used to generate new addresses"},
                           }},
                      }},
                 }},
            }},
        RPCExamples{HelpExampleCommandLine("gethdkeys", "") + HelpExampleJsonRpc("gethdkeys", "") +
                    HelpExampleCommandLineNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}}) +
                    HelpExampleJsonRpcNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}})},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive until the reply is built, even if it is
            // unloaded elsewhere in the meantime.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Held to the end of the call, because the map fetched below carries raw pointers to
            // managers that belong to the wallet.
            LockGuard lock{wallet.m_wallet_mutex};

            const UniValue options{OptionsParam(request.params[0])};
            const bool active_only{OptionFlag(options, "active_only")};
            const bool show_private{OptionFlag(options, "private")};
            // Only a request for private keys demands an unlocked wallet; the public listing does
            // not ask for the passphrase.
            if (show_private) RequireUnlockedWallet(wallet);

            // Maps each xpub to the managers built on it. One key commonly serves several, such as
            // the receiving and change descriptors of different address types.
            const CWallet::HDPubKeyMap keys{wallet.GetHDPubKeys(
                active_only ? CWallet::HDKeyFilter::ACTIVE_ONLY : CWallet::HDKeyFilter::ALL_MANAGERS)};
            // Both maps use the xpub as key, but private_keys stays empty unless private keys were
            // asked for. The set sorts a key's descriptors by text and folds identical entries
            // into one.
            std::map<ExtPubKey, std::set<KeyUse>> uses;
            std::map<ExtPubKey, CExtKey> private_keys;
            for (const auto& [xpub, managers] : keys) {
                // Managers look up single keys by the hash of the public key, which does not cover
                // the chain code or depth.
                const CKeyID key_id{xpub.pubkey.ComputeKeyID()};
                for (DescriptorScriptPubKeyMan* manager : managers) {
                    // Taken inside the wallet mutex, in the same order as in addhdkey. Taking the
                    // two the other way round anywhere could deadlock.
                    LockGuard manager_lock{manager->m_desc_lock};
                    std::string text;
                    // The call does the work and the check only tests its result: a manager that
                    // cannot print its public form is an internal error, reported without ending
                    // the process.
                    CHECK_NONFATAL(manager->FormatDescriptor(text, /*private_form=*/false));
                    uses[xpub].emplace(std::move(text), wallet.IsActiveManager(manager),
                                       manager->HoldsPrivateKey(key_id));
                    // From here on the loop handles private keys, which are not even fetched when
                    // the caller did not ask for them.
                    if (!show_private) continue;
                    if (std::optional<CKey> key{manager->GetKey(key_id)}) {
                        // The manager gives out a bare private key. Depth, parent fingerprint,
                        // child number and chain code are the same for both halves of an extended
                        // key, so they are copied from the xpub; leaving one out would produce an
                        // xprv that does not match it.
                        CExtKey extkey;
                        extkey.depth = xpub.depth;
                        std::copy(std::begin(xpub.parent_fingerprint), std::end(xpub.parent_fingerprint),
                                  extkey.parent_fingerprint);
                        extkey.child_number = xpub.child_number;
                        extkey.chaincode = xpub.chaincode;
                        extkey.key = std::move(*key);
                        // A key reached through a second manager overwrites an equal entry, so the
                        // order of managers does not matter.
                        private_keys.insert_or_assign(xpub, std::move(extkey));
                    }
                }
            }

            // Entries come out in the sort order of the xpubs, not in the order in which
            // descriptors were added.
            UniValue result{UniValue::JARR};
            for (const auto& [xpub, key_uses] : uses) {
                UniValue descriptors{UniValue::JARR};
                bool has_private{false};
                for (const auto& [text, active, holds] : key_uses) {
                    UniValue desc{UniValue::JOBJ};
                    desc.append_pair("desc", text);
                    desc.append_pair("active", active);
                    descriptors.append(std::move(desc));
                    // One holder is enough: with two descriptors of which only the second holds
                    // the key, the flags false and true give true.
                    has_private |= holds;
                }
                UniValue entry{UniValue::JOBJ};
                entry.append_pair("xpub", FormatExtPubKey(xpub));
                entry.append_pair("has_private", has_private);
                // A key that is only watched is still listed when private keys are requested: it
                // shows has_private as false and simply has no xprv.
                if (show_private && has_private) {
                    // A key counted as held that no manager gives out is
                    // reported for that key, never by a container's error.
                    const auto key{private_keys.find(xpub)};
                    if (key == private_keys.end()) {
                        throw BuildRPCErrorObject(
                            RPC_WALLET_ERROR, tinyformat::FormatToString("Private key for %s is not known",
                                                                         FormatExtPubKey(xpub)));
                    }
                    entry.append_pair("xprv", FormatExtKey(key->second));
                }
                entry.append_pair("descriptors", std::move(descriptors));
                result.append(std::move(entry));
            }
            return result;
        }};
}

// Takes the given xprv or makes a new key, wraps it in an unused(KEY) descriptor, stores that and
// replies with the xpub read back from the stored descriptor. All refusals come before the call
// that adds to the wallet.
RPCMethod addhdkey()
{
    return RPCMethod{
        "addhdkey",
        "Add a VIP 32 HD key to the wallet that can be used with 'createwalletdescriptor'\n",
        {
            {"hdkey", RPCArg::Type::STR, RPCArg::DefaultText{"Automatically generated new key"},
             "The VIP 32 extended private key to add. If none is provided, a randomly generated one will be "
             "added."},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "xpub", "The xpub of the HD key that was added to the wallet"},
                  }},
        RPCExamples{HelpExampleCommandLine("addhdkey", "xprv") + HelpExampleJsonRpc("addhdkey", "\"xprv\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Checked before the argument is parsed, since such a wallet could not keep the
            // private key whatever its form.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                          "addhdkey is not available for wallets without private keys");
            }
            RequireUnlockedWallet(wallet);

            CExtKey hdkey;
            if (!request.params[0].is_null()) {
                const std::string& text{request.params[0].get_str()};
                // Like the public variant, this signals failure through an invalid key and not
                // through an exception.
                hdkey = ParseExtKey(text);
                if (!hdkey.key.IsValid()) {
                    // The messages never quote the text: it may be a
                    // mistyped private key.
                    if (ParseExtPubKey(text).pubkey.IsValid()) {
                        // The second parse serves only to choose the message: a valid xpub earns a
                        // hint that the private form is needed, anything else the general error.
                        // Both outcomes are failures.
                        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                                  "Extended public key (xpub) provided, but extended private "
                                                  "key (xprv) is required");
                    }
                    throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Could not parse HD key");
                }
            } else {
                // The random key is not used as the master key itself. Its 32 bytes are the seed
                // from which SetSeed computes both the master private key and the chain code, and
                // a bare private key would lack the latter.
                const CKey seed{CKey::GenerateRandom(/*compressed=*/true)};
                hdkey.SetSeed(std::as_bytes(std::span{seed.begin(), seed.end()}));
            }

            LockGuard lock{wallet.m_wallet_mutex};
            FlatSigningProvider keys;
            std::string error;
            // The text holds the private form, so parsing fills keys with the private key while
            // the descriptor describes the public side. A checksum is not required because the
            // text is put together here and not typed by a user.
            auto descs{ParseDescriptorString("unused(" + FormatExtKey(hdkey) + ")", keys, error,
                                             /*require_checksum=*/false)};
            // The key was checked or freshly made, so a failed parse would be a programming error
            // and not the caller's. The check also guards the front() that follows.
            CHECK_NONFATAL(!descs.empty());
            WalletDescriptor desc{std::shared_ptr<Descriptor>(std::move(descs.front())), GetTimeSeconds(), 0,
                                  1, 0};
            // Without this test a repeated call would go on to add the key again. As it stands,
            // the second call with the same xprv fails and leaves the stored descriptor as it was.
            if (wallet.DescriptorManagerFor(desc)) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, "HD key already exists");
            }
            // keys hands over the private key along with the public descriptor. The result holds
            // either the manager or an error message, so it must be tested before it is used.
            auto added{wallet.AddWalletDescriptor(desc, keys, /*label=*/"", /*internal=*/false)};
            if (!added)
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorMessage(added).untranslated);

            DescriptorScriptPubKeyMan& manager{added->get()};
            std::set<CPubKey> pubkeys;
            std::set<ExtPubKey> xpubs;
            {
                // The inner scope releases the manager's lock as soon as the keys have been copied
                // into the local sets.
                LockGuard manager_lock{manager.m_desc_lock};
                manager.GetWalletDescriptor().descriptor->CollectPubKeys(pubkeys, xpubs);
            }
            // An unused(KEY) descriptor made from an extended key has no plain public keys and
            // exactly one extended one: unused(xprv) gives an empty pubkeys and one entry in
            // xpubs. The begin() below relies on that.
            CHECK_NONFATAL(pubkeys.size() == 0);
            CHECK_NONFATAL(xpubs.size() == 1);
            UniValue result{UniValue::JOBJ};
            result.append_pair("xpub", FormatExtPubKey(*xpubs.begin()));
            return result;
        }};
}

// Settles on one HD key, then creates the standard descriptor of the requested type for each
// wanted branch that does not exist yet. The reply lists only those created by this call.
RPCMethod createwalletdescriptor()
{
    return RPCMethod{
        "createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the "
        "wallet does not already have a descriptor for." +
            PASSPHRASE_REQUIRED_HELP,
        {
            {"type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The address type the descriptor will produce. Options are " + JoinedOutputTypeNames() + "."},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"internal", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{
                      "Both external and internal will be generated unless this parameter is specified"},
                  "Whether to only make one descriptor that is internal (if parameter is true) or external "
                  "(if "
                  "parameter is false)"},
                 {"hdkey", RPCArg::Type::STR,
                  RPCArg::DefaultText{"The HD key used by all other active descriptors"},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for "
                  "this "
                  "descriptor's key"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::ARR,
                       "descs",
                       "The public descriptors that were added to the wallet",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("createwalletdescriptor", "bech32m") +
                    HelpExampleJsonRpc("createwalletdescriptor", "\"bech32m\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            const OutputType type{ParseOutputTypeArg(request.params[0].get_str())};
            const UniValue options{OptionsParam(request.params[1])};
            // This and hdkey may refer into options, so options has to stay alive and unchanged
            // for as long as they are used.
            const UniValue& internal{options["internal"]};
            const UniValue& hdkey{options["hdkey"]};
            // False stands for the external branch and true for the internal one. Without the
            // option both are made, external first; "internal": true reduces the list to {true}.
            std::vector<bool> branches{false, true};
            if (!internal.is_null()) branches = {internal.read_bool()};

            // The unlock check and the later use of the private key fall under one hold of the
            // mutex.
            LockGuard lock{wallet.m_wallet_mutex};
            RequireUnlockedWallet(wallet);

            ExtPubKey xpub;
            if (!hdkey.is_null()) {
                // A named key does not have to belong to an active descriptor. That is how a key
                // from addhdkey gets its first usable descriptors; RequireExtKey below still
                // insists that its private half is known.
                xpub = ParseHDKeyOption(hdkey);
            } else {
                // Guessing is allowed only when all active descriptors share one key. Keys held in
                // unused(KEY) descriptors are not considered, so they neither cause ambiguity nor
                // get picked.
                const std::optional<ExtPubKey> sole{
                    SoleKey(wallet.GetHDPubKeys(CWallet::HDKeyFilter::ACTIVE_ONLY))};
                if (!sole) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, AMBIGUOUS_ACTIVE_KEY);
                xpub = *sole;
            }
            // Fetched before the database batch is opened, so an unknown private key ends the
            // command with nothing created.
            const CExtKey active_hdkey{RequireExtKey(wallet, xpub)};

            // Both branches are set up through this one batch.
            WalletBatch batch{wallet.Database()};
            std::vector<DescriptorScriptPubKeyMan*> created;
            for (const bool branch : branches) {
                FlatSigningProvider unused;
                std::string error;
                // The public text of the would-be descriptor is parsed just to have something to
                // compare with. The result, its zero creation time and the keys gathered in unused
                // are dropped after the lookup.
                auto parsed{ParseDescriptorString(StandardDescriptorText(xpub, type, branch), unused, error,
                                                  /*require_checksum=*/false)};
                CHECK_NONFATAL(parsed.size() == 1);
                WalletDescriptor standard{std::shared_ptr<Descriptor>(std::move(parsed.front())), 0};
                // An existing branch is skipped, not refused: if only the external descriptor is
                // there and both are wanted, the internal one is created and the command succeeds.
                if (wallet.DescriptorManagerFor(standard)) continue;
                // The wallet owns the new manager; created keeps a plain pointer for the reply,
                // valid while the mutex is held.
                created.push_back(&wallet.SetupDescriptorScriptPubKeyMan(batch, active_hdkey, type, branch));
            }
            // Reached with an empty list only when every requested branch was skipped, so a call
            // that would change nothing is reported as an error.
            if (created.empty()) throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Descriptor already exists");

            UniValue descs{UniValue::JARR};
            for (DescriptorScriptPubKeyMan* manager : created) {
                std::string text;
                CHECK_NONFATAL(manager->FormatDescriptor(text, /*private_form=*/false));
                descs.append(std::move(text));
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("descs", std::move(descs));
            return result;
        }};
}

// Chooses a starting key, derives the private key at the path and reports it with its origin. It
// only reads from the wallet: the derived key is not stored, and using it in a descriptor is up to
// the caller.
RPCMethod derivehdkey()
{
    return RPCMethod{
        "derivehdkey",
        "Derive extended public or private key from HD key in the wallet at a given path.\n"
        "Derivation uses wallet private key material.\n" +
            PASSPHRASE_REQUIRED_HELP,
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "VIP 32 derivation path with at least one hardened step."},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private key"},
                 {"hdkey", RPCArg::Type::STR,
                  RPCArg::DefaultText{
                      "Either the HD key of an unused(KEY) descriptor, or any other active descriptor."},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for "
                  "derivation"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "origin", "Fingerprint and path for use in descriptors"},
                      {RPCResult::Type::STR, "xpub", "The extended public key"},
                      {RPCResult::Type::STR, "xprv", /*optional=*/true, PRIVATE_KEY_RESULT_HELP},
                  }},
        RPCExamples{
            HelpExampleCommandLine("derivehdkey", "m/87h/0h/0h") +
            HelpExampleJsonRpc("derivehdkey", "\"m/87h/0h/0h\"") +
            HelpExampleCommandLineNamed("derivehdkey", {{"path", "m/87h/0h/0h"}, {"private", "true"}}) +
            HelpExampleJsonRpcNamed("derivehdkey", {{"path", "m/87h/0h/0h"}, {"private", "true"}})},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Hardened steps cannot be computed from a public key, so a wallet without private
            // keys could not serve any path accepted below.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                          "derivehdkey is not available for watch-only wallets");
            }
            const std::vector<uint32_t> path{ParseKeypathArg(request.params[0].get_str())};
            const UniValue options{OptionsParam(request.params[1])};
            const bool show_private{OptionFlag(options, "private")};
            const UniValue& hdkey{options["hdkey"]};
            // One hardened step anywhere is enough: m/87h/0/0 passes and m/0/1 does not. Along a
            // path without any, the public result could be had from the xpub alone, and the
            // derived private key together with the starting xpub would give away the starting
            // private key.
            if (!KeyPathHasHardenedStep(path)) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Derivation path requires at least one hardened step");
            }

            LockGuard lock{wallet.m_wallet_mutex};
            RequireUnlockedWallet(wallet);

            // Both pools are read under the same lock, so the choice below sees one consistent
            // state.
            const CWallet::HDPubKeyMap unused_pool{wallet.GetHDPubKeys(CWallet::HDKeyFilter::UNUSED_ONLY)};
            const CWallet::HDPubKeyMap active_pool{wallet.GetHDPubKeys(CWallet::HDKeyFilter::ACTIVE_ONLY)};
            ExtPubKey xpub;
            // Without a named key, an unused(KEY) key goes before active ones: one unused and
            // three active keys select the unused one. Two unused keys are an error even if there
            // is a single active key, and active keys count only when the unused pool is empty.
            if (!hdkey.is_null()) {
                xpub = ParseHDKeyOption(hdkey);
                // Stricter than createwalletdescriptor: a key that gethdkeys lists only for
                // inactive descriptors is refused here, even if the wallet holds its private half.
                if (!unused_pool.contains(xpub) && !active_pool.contains(xpub)) {
                    throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                              "HD key is not used by an active or unused(KEY) descriptor");
                }
            } else if (unused_pool.size() > 1) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_ADDRESS_OR_KEY,
                    "Unable to determine which HD key to use. Please specify with 'hdkey'");
            } else if (unused_pool.size() == 1) {
                xpub = unused_pool.begin()->first;
            } else if (active_pool.empty()) {
                // Tested before the case of several keys, so that having no key gets its own
                // message and the last branch is left with exactly one.
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                          "No active or unused(KEY) descriptor found");
            } else if (active_pool.size() > 1) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, AMBIGUOUS_ACTIVE_KEY);
            } else {
                xpub = active_pool.begin()->first;
            }

            // Being in a pool does not prove that the private half is known, so this can still
            // throw.
            const CExtKey start{RequireExtKey(wallet, xpub)};
            // Yields the derived key together with its origin, or an empty result if the path
            // cannot be followed. The check has to come before the dereference below.
            const auto derived{DeriveExtKeyWithOrigin(start, path)};
            if (!derived) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Unable to derive HD key at the requested path");
            }
            // Both names refer into derived and are not copies, so the private key is not
            // duplicated.
            const auto& [key, origin]{*derived};
            UniValue result{UniValue::JOBJ};
            // The format puts nothing between the fingerprint and the path, so the path text has
            // to bring its own leading slash. Hardened steps are written with h and not with an
            // apostrophe, which gives the bracketed prefix a descriptor expects before a key.
            result.append_pair(
                "origin",
                tinyformat::FormatToString("[%s%s]", BytesToHex(std::span<const uint8_t>{origin.fingerprint}),
                                           FormatKeyPath(origin.path, /*apostrophe=*/false)));
            // The public key is computed from the derived private one, so the two halves shown in
            // one reply belong together.
            result.append_pair("xpub", FormatExtPubKey(key.ToExtPubKey()));
            // The private half is derived in any case, as the hardened step needs it, but it
            // leaves the command only on request.
            if (show_private) result.append_pair("xprv", FormatExtKey(key));
            return result;
        }};
}

} // namespace wallet
