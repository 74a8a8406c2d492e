// listunspent: the wallet's coins that the coin search finds between two
// depths, with what it takes to spend each, its expiry on networks whose
// outputs expire and its unconfirmed ancestry in the mempool.
#include <wallet/rpc/wallet.h>

#include <common/keys/key_io.h>
#include <common/rpc/protocol.h>
#include <common/script/descriptor.h>
#include <common/script/quoted_input.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <consensus/amount/moneystr.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/ripemd160.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/interruption.h>
#include <wallet/rpc/util.h>
#include <wallet/spend/available.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace wallet {

namespace {

std::string ScriptHex(const CScript& script) { return BytesToHex(std::span{script.data(), script.size()}); }

//! The provider's key of a witness script: RIPEMD-160 of its SHA-256.
ScriptId WitnessScriptId(const WitnessV0ScriptHash& hash)
{
    ScriptId id;
    Ripemd160Hasher{}.Append(hash.data(), hash.size()).Digest(id.data());
    return id;
}

/** The leading members of the entries of coins that pay one script, in
 *  order; the names are literals, so that each entry makes its member in
 *  place from the name's characters and a copy of the value. */
using ScriptHead = std::vector<std::pair<const char*, UniValue>>;

/** Adds "redeemScript" and "witnessScript" of an output paying `dest` as far
 *  as the provider knows them. */
void PushSpendingScripts(const SigningProvider& provider, const CScript& script, const CTxDestination& dest,
                         ScriptHead& entry)
{
    if (script.IsScriptHashOutput()) {
        CScript redeem_script;
        if (!provider.LookupScript(KeyIDFromHash(std::get<ScriptHash>(dest)), redeem_script)) return;
        entry.emplace_back("redeemScript", ScriptHex(redeem_script));
        if (!redeem_script.IsWitnessV0ScriptHashOutput()) return;
        CTxDestination witness_dest;
        const bool extracted{DestinationFromScript(redeem_script, witness_dest)};
        CHECK_NONFATAL(extracted);
        CScript witness_script;
        if (provider.LookupScript(WitnessScriptId(std::get<WitnessV0ScriptHash>(witness_dest)),
                                  witness_script)) {
            entry.emplace_back("witnessScript", ScriptHex(witness_script));
        }
    } else if (script.IsWitnessV0ScriptHashOutput()) {
        CScript witness_script;
        if (provider.LookupScript(WitnessScriptId(std::get<WitnessV0ScriptHash>(dest)), witness_script)) {
            entry.emplace_back("witnessScript", ScriptHex(witness_script));
        }
    }
}

/** The set of destinations of the address filter; empty for no filter.
 *  -5 for an element that is no address, -8 for one given twice. */
std::set<CTxDestination> ReadAddressFilter(const UniValue& addresses)
{
    std::set<CTxDestination> destinations;
    if (addresses.is_null()) return destinations;
    for (const UniValue& element : addresses.as_array().element_values()) {
        const std::string& text{element.get_str()};
        const CTxDestination dest{ParseDestination(text)};
        if (!IsValidDestination(dest)) {
            // The text may be a private key given where its address belongs.
            throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                      "Invalid Zarnock address: " + QuoteInput(text, InputQuotes::Bare));
        }
        if (!destinations.insert(dest).second) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      "Invalid parameter, duplicated address: " + text);
        }
    }
    return destinations;
}

//! The search filter of the query options (null for none).
SpendableCoinFilter ReadQueryOptions(const UniValue& options)
{
    SpendableCoinFilter filter;
    filter.min_value = 0;
    filter.enforce_truc_rules = false;
    if (options.is_null()) return filter;
    const UniValue& object{options.as_object()};
    CheckObjectFieldTypes(object,
                          {
                              {"minimumAmount", ExpectedValueType{}},
                              {"maximumAmount", ExpectedValueType{}},
                              {"minimumSumAmount", ExpectedValueType{}},
                              {"maximumCount", UniValue::JNUM},
                              {"include_immature_coinbase", UniValue::JBOOL},
                          },
                          /*allow_null=*/true, /*strict=*/true);
    size_t index;
    // A key given as null is read too, and fails as its kind does.
    if (object.find_key_index("minimumAmount", index))
        filter.min_value = ParseRPCAmount(object["minimumAmount"], 8);
    if (object.find_key_index("maximumAmount", index))
        filter.max_value = ParseRPCAmount(object["maximumAmount"], 8);
    if (object.find_key_index("minimumSumAmount", index)) {
        filter.stop_at_total = ParseRPCAmount(object["minimumSumAmount"], 8);
    }
    if (object.find_key_index("maximumCount", index)) {
        filter.max_coins = static_cast<uint64_t>(object["maximumCount"].read_int<int64_t>());
    }
    if (object.find_key_index("include_immature_coinbase", index)) {
        filter.allow_immature_coinbase = object["include_immature_coinbase"].read_bool();
    }
    return filter;
}

/** The parts of a coin's entry that follow from its output script alone,
 *  worked out once per script of a listing: coins paying one script share
 *  their address, label, scripts and descriptors. */
struct ScriptParts
{
    //! Whether coins paying the script pass the address filter; when not,
    //! nothing else below is worked out.
    bool listed{false};
    //! "address", "label", "redeemScript", "witnessScript", "scriptPubKey".
    ScriptHead head;
    bool has_provider{false};
    //! "desc", rendered when the first solvable coin needs it.
    std::optional<std::string> desc;
    UniValue parent_descs;
    bool reused{false};
};

//! What the entries of one listing share.
struct ListingContext
{
    //! The chain's output lifetime, on networks whose outputs expire.
    std::optional<int> lifetime;
    bool avoid_reuse{false};
    ParentDescriptorTexts parent_texts;
    std::unordered_map<CScript, ScriptParts, SaltedScriptHasher> scripts;
};

//! The script's parts of an entry, worked out on its first coin; the
//! caller holds the wallet lock. `destinations` is the address filter
//! (empty for none).
ScriptParts& PartsOf(const CWallet& wallet, const CScript& script, const std::set<CTxDestination>& destinations,
                     ListingContext& listing) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const auto [it, added]{listing.scripts.try_emplace(script)};
    ScriptParts& parts{it->second};
    if (!added) return parts;
    // The destination and the filter's answer follow from the script, so
    // they too are worked out once per script rather than once per coin.
    CTxDestination dest;
    const bool has_address{DestinationFromScript(script, dest)};
    parts.listed = destinations.empty() || (has_address && destinations.contains(dest));
    if (!parts.listed) return parts;
    // One provider serves the scripts and the descriptor.
    const std::unique_ptr<SigningProvider> provider{wallet.SolvingProviderForScript(script)};
    ScriptHead& head{parts.head};
    if (has_address) {
        head.emplace_back("address", FormatDestination(dest));
        if (const AddressBookEntry * book{wallet.LookupAddressBookEntry(dest)}) {
            head.emplace_back("label", book->label.value_or(""));
        }
        if (provider) PushSpendingScripts(*provider, script, dest, head);
    }
    head.emplace_back("scriptPubKey", ScriptHex(script));
    parts.has_provider = provider != nullptr;
    UniValue parents{UniValue::JOBJ};
    PushParentDescriptors(wallet, script, parents, listing.parent_texts);
    parts.parent_descs = parents["parent_descs"];
    if (listing.avoid_reuse) parts.reused = wallet.IsScriptMarkedUsed(script);
    return parts;
}

//! The members CoinEntry writes for `coin`; for an unconfirmed coin it
//! counts the ancestry members, which only a coin with ancestors gets.
size_t EntryMemberCount(const COutput& coin, const ScriptParts& parts, const ListingContext& listing)
{
    size_t count{2 + parts.head.size() + 2}; // txid, vout, head, amount, confirmations
    if (listing.lifetime && coin.depth > 0) count += 2;
    if (coin.depth == 0) count += 3;
    count += 2; // spendable, solvable
    if (coin.solvable && parts.has_provider) ++count;
    ++count; // parent_descs
    if (listing.avoid_reuse) ++count;
    return count + 1; // safe
}

//! The entry of one found coin; the caller holds the wallet lock.
UniValue CoinEntry(const CWallet& wallet, const COutput& coin, ScriptParts& parts, const ListingContext& listing)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const CScript& script{coin.txout.scriptPubKey};
    UniValue entry{UniValue::JOBJ};
    // Room for this entry's members, counted below as they are written, so
    // that the block is made once at the size used: a block beyond what the
    // entry fills is memory each of the listing's entries touches for
    // nothing.
    entry.reserve_values(EntryMemberCount(coin, parts, listing));
    entry.append_pair("txid", coin.outpoint.hash.HexText());
    entry.append_pair("vout", coin.outpoint.n);
    for (const auto& [key, value] : parts.head)
        entry.append_pair(key, value);
    entry.append_pair("amount", AmountToUniValue(coin.txout.nValue));
    entry.append_pair("confirmations", coin.depth);

    if (listing.lifetime && coin.depth > 0) {
        const int64_t last_height{wallet.GetLastBlockHeight()};
        entry.append_pair("expiry_height", last_height + *listing.lifetime - coin.depth + 1);
        entry.append_pair("blocks_until_expiry", *listing.lifetime - coin.depth + 1);
    }
    if (coin.depth == 0) {
        size_t ancestors{0};
        size_t cluster_count{0};
        size_t ancestor_size{0};
        CAmount ancestor_fees{0};
        wallet.chain().getMempoolAncestry(coin.outpoint.hash, ancestors, cluster_count, &ancestor_size,
                                          &ancestor_fees);
        if (ancestors) {
            entry.append_pair("ancestorcount", uint64_t{ancestors});
            entry.append_pair("ancestorsize", uint64_t{ancestor_size});
            entry.append_pair("ancestorfees", int64_t{ancestor_fees});
        }
    }
    entry.append_pair("spendable", true);
    entry.append_pair("solvable", coin.solvable);
    if (coin.solvable && parts.has_provider) {
        if (!parts.desc) {
            const std::unique_ptr<SigningProvider> provider{wallet.SolvingProviderForScript(script)};
            parts.desc = InferDescriptorFromScript(script, *provider)->ToString();
        }
        entry.append_pair("desc", *parts.desc);
    }
    entry.append_pair("parent_descs", parts.parent_descs);
    if (listing.avoid_reuse) entry.append_pair("reused", parts.reused);
    entry.append_pair("safe", coin.safe);
    return entry;
}

RPCResult CoinEntryDoc()
{
    return {RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR_HEX, "txid", "the transaction id"},
                {RPCResult::Type::NUM, "vout", "the vout value"},
                {RPCResult::Type::STR, "address", /*optional=*/true, "the zarnock address"},
                {RPCResult::Type::STR, "label", /*optional=*/true,
                 "The associated label, or \"\" for the default label"},
                {RPCResult::Type::STR_HEX, "scriptPubKey", "the output script"},
                {RPCResult::Type::AMOUNT, "amount", "the transaction output amount in " + CURRENCY_UNIT},
                {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                {RPCResult::Type::NUM, "ancestorcount", /*optional=*/true,
                 "The number of in-mempool ancestor transactions, including this one (if transaction is in "
                 "the mempool)"},
                {RPCResult::Type::NUM, "ancestorsize", /*optional=*/true,
                 "The virtual transaction size of in-mempool ancestors, including this one (if transaction "
                 "is in the mempool)"},
                {RPCResult::Type::NUM, "ancestorfees", /*optional=*/true,
                 "The total fees of in-mempool ancestors (including this one) with fee deltas used for "
                 "mining priority in " +
                     CURRENCY_ATOM + " (if transaction is in the mempool)"},
                {RPCResult::Type::STR_HEX, "redeemScript", /*optional=*/true,
                 "The redeem script if the output script is P2SH"},
                {RPCResult::Type::STR, "witnessScript", /*optional=*/true,
                 "witness script if the output script is P2WSH or P2SH-P2WSH"},
                {RPCResult::Type::BOOL, "spendable", "(DEPRECATED) Always true"},
                {RPCResult::Type::NUM, "expiry_height", /*optional=*/true,
                 "Block height at which this output expires"},
                {RPCResult::Type::NUM, "blocks_until_expiry", /*optional=*/true,
                 "Blocks remaining before expiry"},
                {RPCResult::Type::BOOL, "solvable",
                 "Whether we know how to spend this output, ignoring the lack of keys"},
                {RPCResult::Type::BOOL, "reused", /*optional=*/true,
                 "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an "
                 "address that was previously spent from)"},
                {RPCResult::Type::STR, "desc", /*optional=*/true,
                 "(only when solvable) A descriptor for spending this output"},
                {RPCResult::Type::ARR,
                 "parent_descs",
                 "List of parent descriptors for the output script of this coin.",
                 {
                     {RPCResult::Type::STR, "desc", "The descriptor string."},
                 }},
                {RPCResult::Type::BOOL, "safe",
                 "Whether this output is considered safe to spend. Unconfirmed transactions\n"
                 "from outside keys and unconfirmed replacement transactions are considered unsafe\n"
                 "and are not eligible for spending by fundrawtransaction and sendtoaddress."},
            }};
}

} // namespace

RPCMethod listunspent()
{
    const std::string addresses{"\\\"" + HELP_EXAMPLE_ADDRESSES[0] + "\\\",\\\"" + HELP_EXAMPLE_ADDRESSES[1] +
                                "\\\""};
    return RPCMethod{
        "listunspent",
        "Returns array of unspent transaction outputs\n"
        "with between minconf and maxconf (inclusive) confirmations.\n"
        "Optionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses",
             RPCArg::Type::ARR,
             RPCArg::Default{UniValue::JARR},
             "The zarnock addresses to filter",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "zarnock address"},
             }},
            {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include outputs that are not safe to spend\nSee description of \"safe\" attribute below."},
            {"query_options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"minimumAmount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatAmount(0)},
                  "Minimum value of each UTXO in " + CURRENCY_UNIT},
                 {"maximumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"},
                  "Maximum value of each UTXO in " + CURRENCY_UNIT},
                 {"maximumCount", RPCArg::Type::NUM, RPCArg::DefaultText{"unlimited"},
                  "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"},
                  "Minimum sum value of all UTXOs in " + CURRENCY_UNIT},
                 {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Include immature coinbase UTXOs"},
             },
             RPCArgOptions{.oneline_description = "query_options"}},
        },
        RPCResult{RPCResult::Type::ARR, "", "", {CoinEntryDoc()}},
        RPCExamples{
            HelpExampleCommandLine("listunspent", "") +
            HelpExampleCommandLine("listunspent", "6 9999999 \"[" + addresses + "]\"") +
            HelpExampleJsonRpc("listunspent", "6, 9999999, [\"" + HELP_EXAMPLE_ADDRESSES[0] + "\",\"" +
                                                  HELP_EXAMPLE_ADDRESSES[1] + "\"]") +
            HelpExampleCommandLine("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
            HelpExampleJsonRpc("listunspent", "6, 9999999, [] , true, { \"minimumAmount\": 0.005 } ")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            const UniValue& params{request.params};

            const int min_depth{params[0].is_null() ? 1 : params[0].read_int<int>()};
            const int max_depth{params[1].is_null() ? 9999999 : params[1].read_int<int>()};
            const std::set<CTxDestination> destinations{ReadAddressFilter(params[2])};
            const bool include_unsafe{params[3].is_null() || params[3].read_bool()};
            const SpendableCoinFilter filter{ReadQueryOptions(params[4])};

            wallet.WaitForChainSync();

            CCoinControl control;
            control.m_skip_reused = false;
            control.m_min_conf = min_depth;
            control.m_max_conf = max_depth;
            control.m_include_unsafe = include_unsafe;
            CoinsResult found;
            {
                LockGuard lock{wallet.m_wallet_mutex};
                found = FindSpendableCoins(wallet, &control, std::nullopt, filter);
            }

            LockGuard lock{wallet.m_wallet_mutex};
            ListingContext listing;
            listing.avoid_reuse = wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
            // The lifetime is the network's: asked once for all entries.
            listing.lifetime = wallet.chain().getOutputExpiryBlocks();
            UniValue result{UniValue::JARR};
            result.reserve_values(found.CoinCount());
            // Bucket after bucket in type order, as Flatten lists them, read
            // in place instead of copied into one list.
            for (const auto& [type, coins] : found.coins_by_type) {
                for (const COutput& coin : coins) {
                    PacedShutdownCheck(wallet.chain());
                    ScriptParts& parts{PartsOf(wallet, coin.txout.scriptPubKey, destinations, listing)};
                    if (!parts.listed) continue;
                    result.append(CoinEntry(wallet, coin, parts, listing));
                }
            }
            return result;
        }};
}

} // namespace wallet
