// The address commands: new receiving and change addresses, labels, the key
// pool's refill, the groups of addresses tied together by spending, and
// showing an address on an external signer. Each handler holds the wallet
// lock from its wallet calls to its reply, so a reply never mixes two states
// of the wallet.
#include <wallet/rpc/wallet.h>

#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <common/textforms/core_io.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/call_positions.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>
#include <wallet/db/write_failure.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! The default key pool size that the help texts quote.
constexpr unsigned int DEFAULT_KEYPOOL_SIZE_HELP{1000};

std::string AddressTypeHelp()
{
    return "The address type to use. Options are " + JoinedOutputTypeNames() + ".";
}

//! The type named by a present, non-null argument, else `fallback`; -5 for a
//! name outside the selectable types.
OutputType ReadOutputTypeParam(const UniValue& param, OutputType fallback)
{
    if (param.is_null()) return fallback;
    return ParseOutputTypeArg(param.get_str());
}

void RequireAddressesOnSide(const CWallet& wallet, bool internal)
{
    if (!wallet.CanProduceAddresses(internal)) {
        throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error: This wallet has no available keys");
    }
}

std::string ReplyDestination(const util::Result<CTxDestination>& dest)
{
    if (!dest)
        throw BuildRPCErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, util::ResultErrorMessage(dest).untranslated);
    return FormatDestination(*dest);
}

//! The active managers that a refill derives keys for.
std::vector<const DescriptorScriptPubKeyMan*> ActiveRangedManagers(const CWallet& wallet)
{
    std::vector<const DescriptorScriptPubKeyMan*> ranged;
    for (const ScriptPubKeyMan* manager : wallet.ActiveManagers()) {
        const auto* desc_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (desc_manager && desc_manager->IsRangedHD()) ranged.push_back(desc_manager);
    }
    return ranged;
}

//! "no positions", "only 1 position" or "only <n> positions".
std::string PositionsLeftText(int64_t left)
{
    if (left == 0) return "no positions";
    return tinyformat::FormatToString("only %d position%s", left, left == 1 ? "" : "s");
}

/** -4 when an active ranged manager has fewer than `size` positions left
 *  from its next index up to MAX_DERIVATION_INDEX, the end no window passes
 *  (its last position is one below): a refill could never give it `size`
 *  spare addresses, however often it is asked, before or after a restart.
 *  Of several such, the one with the fewest left (the highest next index)
 *  is named, by its range and next index as listdescriptors shows them.
 *  Nothing is derived then. */
void RequirePositionsLeft(const CWallet& wallet, unsigned int size)
{
    // Highest next index first, then the lowest range start, so that the
    // one named does not depend on the order of the managers.
    const auto rank = [](const WalletDescriptor& desc) {
        return std::pair{desc.m_next_index, -int64_t{desc.m_range_start}};
    };
    std::optional<WalletDescriptor> fewest;
    for (const DescriptorScriptPubKeyMan* desc_manager : ActiveRangedManagers(wallet)) {
        WalletDescriptor desc{desc_manager->GetWalletDescriptor()};
        if (!fewest || rank(desc) > rank(*fewest)) fewest = std::move(desc);
    }
    if (!fewest) return;
    const int64_t left{int64_t{DescriptorScriptPubKeyMan::MAX_DERIVATION_INDEX} - fewest->m_next_index};
    if (int64_t{size} <= left) return;
    throw BuildRPCErrorObject(
        RPC_WALLET_ERROR,
        tinyformat::FormatToString(
            "Error refreshing keypool: an active descriptor (range [%d, %d], next index %d) "
            "has %s left below index %d, fewer than the %u asked for; nothing was derived",
            fewest->m_range_start, int64_t{fewest->GetEnd()} - 1, fewest->m_next_index,
            PositionsLeftText(left), DescriptorScriptPubKeyMan::MAX_DERIVATION_INDEX, size));
}

/** -8 when a refill to `size` spare addresses would derive more than
 *  MAX_CALL_POSITIONS positions in total: it derives and holds the keys of
 *  every position its active ranged managers lack at once, as one import
 *  of those ranges would. Positions already derived cost nothing. */
void RequireBoundedRefill(const CWallet& wallet, unsigned int size)
{
    CallPositions positions;
    for (const DescriptorScriptPubKeyMan* desc_manager : ActiveRangedManagers(wallet))
        positions.Add(desc_manager->TopUpPositions(size));
    positions.Check();
}

} // namespace

RPCMethod getnewaddress()
{
    return RPCMethod{
        "getnewaddress",
        "Returns a new Zarnock address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{""},
             "The label name for the address to be linked to. It can also be set to the empty string \"\" to "
             "represent the default label. The label does not need to exist, it will be created if there is "
             "no label by the given name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"},
             AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The new zarnock address"},
        RPCExamples{HelpExampleCommandLine("getnewaddress", "") + HelpExampleJsonRpc("getnewaddress", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            RequireAddressesOnSide(wallet, /*internal=*/false);
            const std::string label{ReadLabelParam(request.params[0])};
            const OutputType type{ReadOutputTypeParam(request.params[1], wallet.m_address_type)};
            return ReplyDestination(wallet.NewReceiveDestination(type, label));
        }};
}

RPCMethod getrawchangeaddress()
{
    return RPCMethod{
        "getrawchangeaddress",
        "Returns a new Zarnock address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The address"},
        RPCExamples{HelpExampleCommandLine("getrawchangeaddress", "") +
                    HelpExampleJsonRpc("getrawchangeaddress", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            RequireAddressesOnSide(wallet, /*internal=*/true);
            const OutputType type{
                ReadOutputTypeParam(request.params[0], wallet.m_change_type.value_or(wallet.m_address_type))};
            return ReplyDestination(wallet.NewChangeDestination(type));
        }};
}

RPCMethod setlabel()
{
    return RPCMethod{
        "setlabel",
        "Sets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The zarnock address to be associated with a label."},
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label to assign to the address."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCommandLine("setlabel", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\" \"tabby\"") +
                    HelpExampleJsonRpc("setlabel", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\", \"tabby\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            const CTxDestination dest{ParseDestination(request.params[0].get_str())};
            if (!IsValidDestination(dest)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Zarnock address");
            }
            const std::string label{ReadLabelParam(request.params[1])};
            const AddressPurpose purpose{wallet.IsMineDestination(dest) ? AddressPurpose::RECEIVE
                                                                        : AddressPurpose::SEND};
            // A caller told that the label was stored must find it after a
            // restart: a failed write is an error, not a silent null.
            if (!wallet.StoreAddressBookEntry(dest, label, purpose)) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error: failed to write address book entry");
            }
            return UniValue{};
        }};
}

RPCMethod getaddressesbylabel()
{
    return RPCMethod{
        "getaddressesbylabel",
        "Returns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label."},
        },
        RPCResult{RPCResult::Type::OBJ_DYNAMIC,
                  "",
                  "json object with addresses as keys",
                  {
                      {RPCResult::Type::OBJ,
                       "address",
                       "json object with information about address",
                       {
                           {RPCResult::Type::STR, "purpose",
                            "Purpose of address (\"send\" for sending address, \"receive\" for receiving "
                            "address)"},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("getaddressesbylabel", "\"tabby\"") +
                    HelpExampleJsonRpc("getaddressesbylabel", "\"tabby\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            const std::string label{ReadLabelParam(request.params[0])};
            UniValue result{UniValue::JOBJ};
            std::set<std::string> addresses;
            wallet.VisitAddressBook([&](const CTxDestination& dest, const std::string& entry_label,
                                        bool is_change, const std::optional<AddressPurpose>& purpose) {
                PacedShutdownCheck(wallet.chain());
                if (is_change || entry_label != label) return;
                std::string address{FormatDestination(dest)};
                // Distinct destinations have distinct encodings; the pairs
                // are appended without a search for an existing key.
                CHECK_NONFATAL(addresses.insert(address).second);
                UniValue value{UniValue::JOBJ};
                value.append_pair("purpose", purpose ? PurposeToString(*purpose) : "unknown");
                result.append_pair(std::move(address), std::move(value));
            });
            if (result.empty()) {
                // A label may be anything pasted in its place, a private key
                // too; a short one reads as it always has.
                throw BuildRPCErrorObject(RPC_WALLET_INVALID_LABEL_NAME,
                                          "No addresses with label " + QuoteInput(label, InputQuotes::Bare));
            }
            return result;
        }};
}

RPCMethod listlabels()
{
    return RPCMethod{
        "listlabels",
        "Returns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Address purpose to list labels for ('send','receive'). An empty string is the same as not "
             "providing this argument."},
        },
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "label", "Label name"},
                  }},
        RPCExamples{"\nList all labels\n" + HelpExampleCommandLine("listlabels", "") +
                    "\nList labels that have receiving addresses\n" +
                    HelpExampleCommandLine("listlabels", "receive") +
                    "\nList labels that have sending addresses\n" +
                    HelpExampleCommandLine("listlabels", "send") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("listlabels", "\"receive\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            std::optional<AddressPurpose> purpose;
            if (!request.params[0].is_null()) {
                const std::string& text{request.params[0].get_str()};
                if (!text.empty()) {
                    purpose = PurposeFromString(text);
                    if (!purpose) {
                        throw BuildRPCErrorObject(
                            RPC_INVALID_PARAMETER,
                            "Invalid 'purpose' argument, must be a known purpose string, "
                            "typically 'send', or 'receive'.");
                    }
                }
            }
            UniValue result{UniValue::JARR};
            for (const std::string& label : wallet.ListAddrBookLabels(purpose)) {
                PacedShutdownCheck(wallet.chain());
                result.append(label);
            }
            return result;
        }};
}

RPCMethod keypoolrefill()
{
    return RPCMethod{
        "keypoolrefill",
        "Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
        "By default, descriptor wallets have 4 active ranged descriptors (" +
            JoinedOutputTypeNames() + "), each with " + std::to_string(DEFAULT_KEYPOOL_SIZE_HELP) +
            " entries.\n" + PASSPHRASE_REQUIRED_HELP,
        {
            {"newsize", RPCArg::Type::NUM,
             RPCArg::DefaultText{
                 tinyformat::FormatToString("%u, or as set by -keypool", DEFAULT_KEYPOOL_SIZE_HELP)},
             "The new keypool size"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCommandLine("keypoolrefill", "") + HelpExampleJsonRpc("keypoolrefill", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            unsigned int size{0};
            if (!request.params[0].is_null()) {
                const int requested{request.params[0].read_int<int>()};
                if (requested < 0) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "Invalid parameter, expected valid size.");
                }
                size = static_cast<unsigned int>(requested);
            }
            // No size (or 0) refills to the key pool size, and the positions
            // left are checked for that size as if given. The count after the
            // top-up is checked only against a size the caller gave: a wallet
            // with no active descriptor (blank, watch-only, inactive ranges
            // only) has nothing to refill and answers as done.
            const unsigned int asked{size};
            size = wallet.RefillSize(size);
            RequireBoundedRefill(wallet, size);
            RequireUnlockedWallet(wallet);
            RequirePositionsLeft(wallet, size);
            if (util::Result<void> loadable = wallet.CheckRefill(size); !loadable) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool: " +
                                                                util::ResultErrorMessage(loadable).untranslated);
            }

            // Up to two million positions: a shutdown ends the refill part way
            // and drops what it derived.
            GroupedWalletWrites writes{wallet};
            RunStoppableDerivation(wallet.chain(), writes, [&] { wallet.RefillKeyPool(size); });
            if (!writes.Commit()) {
                throw std::runtime_error(tinyformat::FormatToString(
                    "Error during descriptors keypool top up. Cannot commit changes for wallet [%s]%s",
                    wallet.DisplayName(), WriteFailureNote(wallet.Database())));
            }
            if (wallet.UnusedAddressCount() < asked) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool.");
            }
            // Stored transactions that pay the newly derived scripts now
            // have owned outputs.
            wallet.RefreshAllTxOutputs();
            return UniValue{};
        }};
}

RPCMethod listaddressgroupings()
{
    return RPCMethod{
        "listaddressgroupings",
        "Lists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        RPCResult{RPCResult::Type::ARR,
                  "",
                  "",
                  {
                      {RPCResult::Type::ARR,
                       "",
                       "",
                       {
                           {RPCResult::Type::ARR_TUPLE,
                            "",
                            "",
                            {
                                {RPCResult::Type::STR, "address", "The zarnock address"},
                                {RPCResult::Type::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
                                {RPCResult::Type::STR, "label", /*optional=*/true, "The label"},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("listaddressgroupings", "") +
                    HelpExampleJsonRpc("listaddressgroupings", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Without the wallet lock: the notifications up to the node's
            // tip reach the wallet first.
            wallet.WaitForChainSync();
            LockGuard lock{wallet.m_wallet_mutex};

            const std::map<CTxDestination, CAmount> balances{ComputeAddressBalances(wallet)};
            UniValue result{UniValue::JARR};
            for (const std::set<CTxDestination>& group : ComputeAddressGroupings(wallet)) {
                UniValue entries{UniValue::JARR};
                for (const CTxDestination& dest : group) {
                    PacedShutdownCheck(wallet.chain());
                    UniValue entry{UniValue::JARR};
                    entry.append(FormatDestination(dest));
                    const auto balance{balances.find(dest)};
                    entry.append(AmountToUniValue(balance != balances.end() ? balance->second : 0));
                    if (const AddressBookEntry * book{wallet.LookupAddressBookEntry(dest)}) {
                        entry.append(*book->label);
                    }
                    entries.append(std::move(entry));
                }
                result.append(std::move(entries));
            }
            return result;
        }};
}

RPCMethod walletdisplayaddress()
{
    return RPCMethod{
        "walletdisplayaddress",
        "Display address on an external signer for verification.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "zarnock address to display"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "address", "The address as confirmed by the signer"},
                  }},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LockGuard lock{wallet.m_wallet_mutex};

            const std::string& text{request.params[0].get_str()};
            const CTxDestination dest{ParseDestination(text)};
            if (!IsValidDestination(dest))
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            const util::Result<void> shown{wallet.ShowAddressOnSigner(dest)};
            if (!shown)
                throw BuildRPCErrorObject(RPC_MISC_ERROR, util::ResultErrorMessage(shown).untranslated);
            UniValue result{UniValue::JOBJ};
            result.append_pair("address", text);
            return result;
        }};
}

} // namespace wallet
