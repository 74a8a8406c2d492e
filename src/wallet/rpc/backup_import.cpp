// Importing one descriptor request into a descriptor wallet: the request's
// members are settled and checked against each other and against the
// wallet's private-key mode, then every descriptor the text yields is added.
// A refusal is a result object, never a thrown error, so that one bad
// request does not stop the others of an importdescriptors call.
#include <wallet/rpc/backup.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/descriptor.h>
#include <common/script/signingprovider.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/call_positions.h>
#include <node/rpc/result_helpers.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! Ends the import of one request with an error object.
struct ImportRefusal
{
    int code;
    std::string message;
};

[[noreturn]] void Refuse(int code, std::string message) { throw ImportRefusal{code, std::move(message)}; }

//! Whether the object has the member at all; a member holding null counts.
bool HasMember(const UniValue& object, const std::string& key)
{
    size_t index{0};
    return object.is_object() && object.find_key_index(key, index);
}

//! Range start (inclusive), range end (exclusive) and next index.
struct SettledRange
{
    int64_t start{0};
    int64_t end{1};
    int64_t next_index{0};
};

SettledRange SettleRange(const CWallet& wallet, const UniValue& request, bool ranged,
                         std::vector<std::string>& warnings)
{
    SettledRange range;
    if (!ranged) {
        if (HasMember(request, "range")) {
            Refuse(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
        }
        return range;
    }
    if (HasMember(request, "range")) {
        const auto [begin, end]{ParseRangeParam(request.lookup_key("range"))};
        // The exclusive end must fit the stored signed 32-bit field.
        if (end >= std::numeric_limits<int32_t>::max()) {
            Refuse(RPC_INVALID_PARAMETER, "End of range is too high");
        }
        range.start = begin;
        range.end = end + 1;
    } else {
        warnings.emplace_back("Range not given, using default keypool range");
        range.start = 0;
        range.end = wallet.m_keypool_size;
    }
    range.next_index = range.start;
    if (HasMember(request, "next_index")) {
        range.next_index = request.lookup_key("next_index").read_int<int64_t>();
        if (range.next_index < range.start || range.next_index >= range.end) {
            Refuse(RPC_INVALID_PARAMETER, "next_index is out of range");
        }
    }
    return range;
}

/** The checks of an unused() descriptor: only in a wallet with private keys,
 *  and only while the wallet lacks its one key. */
void CheckUnusedDescriptor(const CWallet& wallet, const Descriptor& descriptor)
{
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        Refuse(RPC_WALLET_ERROR, "Cannot import unused() to wallet without private keys enabled");
    }
    std::set<CPubKey> pubkeys;
    std::set<ExtPubKey> ext_pubs;
    descriptor.CollectPubKeys(pubkeys, ext_pubs);
    for (const ExtPubKey& ext_pub : ext_pubs)
        pubkeys.insert(ext_pub.pubkey);
    CHECK_NONFATAL(pubkeys.size() == 1);
    // The fetched key is dropped (and wiped) at the end of the statement.
    if (wallet.GetKey(pubkeys.begin()->ComputeKeyID()).has_value()) {
        Refuse(RPC_WALLET_ERROR,
               "Cannot import an unused() descriptor when its private key is already in the wallet");
    }
}

void ImportDescriptors(CWallet& wallet, const UniValue& request, int64_t timestamp,
                       std::vector<std::string>& warnings)
{
    if (!HasMember(request, "desc")) Refuse(RPC_INVALID_PARAMETER, "Descriptor not found.");
    const std::string& text{request.lookup_key("desc").get_str()};
    const bool active{HasMember(request, "active") && request.lookup_key("active").read_bool()};
    std::string label;
    try {
        label = ReadLabelParam(request.lookup_key("label"));
    } catch (const UniValue& error) {
        // The label's refusal belongs to this request only.
        Refuse(error["code"].read_int<int>(), error["message"].get_str());
    }

    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{
        ParseDescriptorString(text, keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) Refuse(RPC_INVALID_ADDRESS_OR_KEY, error);

    const bool has_internal{HasMember(request, "internal")};
    bool internal{false};
    if (has_internal) {
        if (parsed.size() > 1) {
            Refuse(RPC_INVALID_ADDRESS_OR_KEY,
                   "Cannot have multipath descriptor while also specifying 'internal'");
        }
        internal = request.lookup_key("internal").read_bool();
    }

    const Descriptor& first{*parsed.front()};
    const bool ranged{first.IsRange()};
    SettledRange range;
    try {
        range = SettleRange(wallet, request, ranged, warnings);
    } catch (const UniValue& range_error) {
        Refuse(range_error["code"].read_int<int>(), range_error["message"].get_str());
    }

    const bool has_label{HasMember(request, "label")};
    if (active && !ranged) Refuse(RPC_INVALID_PARAMETER, "Active descriptors must be ranged");
    if (parsed.size() > 1 && has_label) {
        Refuse(RPC_INVALID_PARAMETER, "Multipath descriptors should not have a label");
    }
    if (ranged && has_label) Refuse(RPC_INVALID_PARAMETER, "Ranged descriptors should not have a label");
    if (internal && has_label) Refuse(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
    if (active && !first.IsSingleType())
        Refuse(RPC_WALLET_ERROR, "Combo descriptors cannot be set to active");

    const bool private_keys_disabled{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    if (private_keys_disabled && !keys.keys.empty()) {
        Refuse(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
    }

    for (size_t j = 0; j < parsed.size(); ++j) {
        std::shared_ptr<Descriptor> descriptor{std::move(parsed[j])};
        if (parsed.size() == 2) internal = j == 1;

        std::vector<CScript> scripts;
        FlatSigningProvider expanded;
        if (!descriptor->Expand(0, keys, scripts, expanded)) {
            Refuse(RPC_WALLET_ERROR,
                   "Cannot expand descriptor. Probably because of hardened derivations without private keys "
                   "provided");
        }
        for (std::string& warning : descriptor->CollectWarnings())
            warnings.push_back(std::move(warning));

        if (!private_keys_disabled) {
            if (keys.keys.empty()) {
                Refuse(RPC_WALLET_ERROR,
                       "Cannot import descriptor without private keys to a wallet with private keys enabled");
            }
            if (!descriptor->HasAllPrivateKeys(keys)) {
                warnings.emplace_back(
                    "Not all private keys provided. Some wallet functionality may return unexpected errors");
            }
        }
        if (!descriptor->ProducesScripts()) CheckUnusedDescriptor(wallet, *descriptor);

        const bool this_ranged{descriptor->IsRange()};
        // Both ends were checked to fit 32 bits when they were settled.
        WalletDescriptor w_desc{descriptor, timestamp, this_ranged ? static_cast<int32_t>(range.start) : 0,
                                this_ranged ? static_cast<int32_t>(range.end) : 1,
                                static_cast<int32_t>(range.next_index)};
        const std::optional<OutputType> type{descriptor->GetOutputType()};
        if (active && type) {
            // Made active below: it is counted with its key pool, and the
            // descriptor it replaces without.
            if (util::Result<void> loadable = wallet.CheckDescriptorAddition(w_desc, CWallet::ActiveSlot{*type, internal});
                !loadable) {
                Refuse(RPC_WALLET_ERROR,
                       tinyformat::FormatToString("Could not add descriptor '%s': %s", descriptor->ToString(),
                                                  util::ResultErrorMessage(loadable).untranslated));
            }
        }
        auto added{wallet.AddWalletDescriptor(w_desc, keys, label, internal)};
        if (!added) {
            Refuse(RPC_WALLET_ERROR,
                   tinyformat::FormatToString("Could not add descriptor '%s': %s", descriptor->ToString(),
                                              util::ResultErrorMessage(added).untranslated));
        }
        const uint256 id{added->get().GetManagerId()};
        if (active) {
            if (type) {
                wallet.ActivateManager(id, *type, internal);
            } else {
                warnings.emplace_back("Unknown output type, cannot set descriptor to active.");
            }
        } else if (type) {
            wallet.DeactivateScriptPubKeyMan(id, *type, internal);
        }
    }
}

/** The positions one request would have the wallet derive. A new or
 *  replaced manager derives its window from its range start: up to the end
 *  of the settled range, or past the next index by the keypool size when
 *  that reaches further (1 when unranged), for each multipath alternative. A
 *  request that its import would refuse or fail on before deriving (no
 *  descriptor, one that does not parse, an unreadable range or next index)
 *  counts none. */
uint64_t ImportRequestPositions(const CWallet& wallet, const UniValue& request)
{
    if (!HasMember(request, "desc") || !request.lookup_key("desc").is_string()) return 0;
    FlatSigningProvider keys;
    std::string error;
    const std::vector<std::unique_ptr<Descriptor>> parsed{
        ParseDescriptorString(request.lookup_key("desc").get_str(), keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) return 0;
    if (!parsed.front()->IsRange()) return DescriptorPositions(1, parsed.size());
    // The range as SettleRange settles it: start, exclusive end, next index.
    int64_t start{0};
    int64_t end{std::max<int64_t>(wallet.m_keypool_size, 0)};
    if (HasMember(request, "range")) {
        try {
            std::tie(start, end) = ParseRangeParam(request.lookup_key("range"));
        } catch (const UniValue&) {
            return 0;
        }
        if (end >= std::numeric_limits<int32_t>::max()) return 0;
        ++end;
    }
    int64_t next_index{start};
    if (HasMember(request, "next_index")) {
        const UniValue& next{request.lookup_key("next_index")};
        if (!next.is_number()) return 0;
        try {
            next_index = next.read_int<int64_t>();
        } catch (const std::exception&) {
            return 0;
        }
        if (next_index < start || next_index >= end) return 0;
    }
    const uint64_t keypool{static_cast<uint64_t>(std::max<int64_t>(wallet.m_keypool_size, 0))};
    // The settled range fits 32 bits (checked above and by ParseRangeParam).
    const RecordRange range{true, static_cast<int32_t>(start), static_cast<int32_t>(end),
                            static_cast<int32_t>(next_index)};
    const int64_t derived{int64_t{DescriptorScriptPubKeyMan::RecordTopUpEnd(range, keypool)} - start};
    return DescriptorPositions(static_cast<uint64_t>(derived), parsed.size());
}

} // namespace

void CheckImportPositions(const CWallet& wallet, const UniValue& requests)
{
    CallPositions positions;
    for (const UniValue& request : requests.element_values())
        positions.Add(ImportRequestPositions(wallet, request));
    positions.Check();
}

int64_t ReadImportTimestamp(const UniValue& request, int64_t now)
{
    if (!HasMember(request, "timestamp")) {
        throw BuildRPCErrorObject(RPC_TYPE_ERROR, "Missing required timestamp field for key");
    }
    const UniValue& timestamp{request.lookup_key("timestamp")};
    if (timestamp.is_number()) return timestamp.read_int<int64_t>();
    if (timestamp.is_string() && timestamp.get_str() == "now") return now;
    throw BuildRPCErrorObject(
        RPC_TYPE_ERROR,
        tinyformat::FormatToString("Expected number or \"now\" timestamp value for key. got type %s",
                                   ValueTypeName(timestamp.kind())));
}

UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& request, int64_t timestamp)
{
    std::vector<std::string> warnings;
    UniValue result{UniValue::JOBJ};
    try {
        ImportDescriptors(wallet, request, timestamp, warnings);
        result.append_pair("success", true);
    } catch (const ImportRefusal& refusal) {
        result.append_pair("success", false);
        result.append_pair("error", BuildRPCErrorObject(refusal.code, refusal.message));
    }
    UniValue warning_list{UniValue::JARR};
    for (std::string& warning : warnings)
        warning_list.append(UniValue{std::move(warning)});
    AddWarningsField(warning_list, result);
    return result;
}

} // namespace wallet
