// Package submission: submitpackage puts a child with its unconfirmed
// parents (or one transaction) through package acceptance, broadcasts what
// the mempool then holds and reports each transaction by wtxid.
#include <node/rpc/mempool_commands.h>

#include <common/policy/packages.h>
#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/result_helpers.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <util/format/tinyformat.h>
#include <util/names/shared_texts.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCResult::Type;

//! Txids in the order of their 32 stored bytes.
struct TxidByteLess
{
    bool operator()(const Txid& a, const Txid& b) const { return a.Compare(b) < 0; }
};

//! The first eight bytes of an id, as one word.
uint64_t FirstWord(const Wtxid& wtxid)
{
    uint64_t word;
    std::memcpy(&word, wtxid.data(), sizeof(word));
    return word;
}

/** Each member's acceptance result, in input order; null for a member
 *  without one, which the internal check allows only when the package
 *  stopped before any member was judged (reported at `where`, the
 *  handler's position). The results are taken from the map in one walk and
 *  matched by id: for at most 25 members, comparing ids for equality costs
 *  less than a descent of the map's tree per member, whose every step
 *  orders two ids byte by byte. */
std::vector<const MempoolAcceptResult*> MemberResults(const decltype(PackageMempoolAcceptResult::m_tx_results)& results,
                                                      const Package& txns, const std::source_location& where)
{
    std::vector<std::pair<const Wtxid*, const MempoolAcceptResult*>> entries;
    entries.reserve(results.size());
    for (const auto& [wtxid, result] : results)
        entries.emplace_back(&wtxid, &result);
    std::vector<const MempoolAcceptResult*> found(txns.size(), nullptr);
    for (size_t i = 0; i < txns.size(); ++i) {
        const Wtxid& wtxid{txns[i]->GetWitnessHash()};
        // Ids that differ almost always differ in their first word, so the
        // whole ids are compared only where the first words agree.
        const uint64_t head{FirstWord(wtxid)};
        const auto it{std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
            return FirstWord(*entry.first) == head && *entry.first == wtxid;
        })};
        if (it == entries.end()) {
            CheckNonFatal(results.empty(), where, "package_result.m_tx_results.empty()");
        } else {
            found[i] = it->second;
        }
    }
    return found;
}

/** Announces every package member that the mempool holds, under one
 *  cs_main for all of them; the first failure ends the command. When the
 *  whole package was accepted (`all_held`), the same pass under the mempool
 *  lock makes the internal check that the mempool holds every member, in
 *  input order and before anything is announced; the first member missing
 *  raises the check for it, reported at `where` (the handler's position). */
void BroadcastHeldMembers(node::NodeContext& node, const Package& txns, bool all_held,
                          const std::source_location& where)
{
    const node::HeldRelayResult relay{node::RelayHeldTransactions(
        node, txns, all_held ? node::HeldMembers::RequireAll : node::HeldMembers::SkipMissing)};
    CheckNonFatal(!relay.missing, where, "mempool.exists(tx->GetHash())");
    if (relay.error != node::TransactionError::NoError) {
        // Known transactions fail only on the UTXO check, which leaves the
        // detail text empty.
        throw TransactionErrorToRPCError(
            relay.error,
            tinyformat::FormatToString("transaction broadcast failed: %s (%d transactions were broadcast successfully)",
                                       std::string{}, relay.relayed));
    }
}

//! The wtxids of a package fee rate as hex texts; the member's own wtxid
//! reuses the text already made for its key.
UniValue IncludesJson(const std::vector<Wtxid>& wtxids, const Wtxid& own, const std::string& own_hex)
{
    UniValue includes{UniValue::JARR};
    includes.reserve_values(wtxids.size());
    for (const Wtxid& wtxid : wtxids)
        includes.append(wtxid == own ? own_hex : wtxid.HexText());
    return includes;
}

//! The list of included wtxids of a member newly accepted, or null.
const std::vector<Wtxid>* NewlyAcceptedIncludes(const MempoolAcceptResult* accepted)
{
    if (accepted == nullptr || accepted->m_result_type != MempoolAcceptResult::ResultType::VALID) return nullptr;
    return &*accepted->m_fee_wtxids;
}

//! The members of an entry after "txid": three sizes and the fees of one
//! in the mempool, one text for the others.
size_t EntryMembers(const MempoolAcceptResult* accepted)
{
    if (accepted == nullptr) return 2;
    switch (accepted->m_result_type) {
    case MempoolAcceptResult::ResultType::VALID:
    case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
        return 5;
    case MempoolAcceptResult::ResultType::INVALID:
    case MempoolAcceptResult::ResultType::OTHER_WITNESS:
        return 2;
    }
    return 2;
}

/** The "tx-results" object, members in input order keyed by wtxid, from
 *  each member's acceptance result (null: not validated) and the size of
 *  its bytes as decoded; the txids that accepted members replaced go into
 *  `replaced`. */
UniValue PackageTxResults(const Package& txns, std::span<const MempoolAcceptResult* const> results,
                          std::span<const size_t> sizes, std::set<Txid, TxidByteLess>& replaced)
{
    UniValue tx_results{UniValue::JOBJ};
    tx_results.reserve_values(txns.size());
    // Neighbours judged at one package fee rate share their list of
    // included wtxids: its texts are made once and copied only for a
    // neighbour that shares it.
    UniValue shared_includes;
    for (size_t i = 0; i < txns.size(); ++i) {
        const CTransaction& tx{*txns[i]};
        std::string wtxid_hex{tx.GetWitnessHash().HexText()};
        const MempoolAcceptResult* const accepted{results[i]};
        UniValue tx_result{UniValue::JOBJ};
        tx_result.reserve_values(EntryMembers(accepted));
        tx_result.append_pair("txid", tx.GetHash().HexText());
        if (accepted == nullptr) {
            tx_result.append_pair("error", "package-not-validated");
            tx_results.append_pair(std::move(wtxid_hex), std::move(tx_result));
            continue;
        }
        switch (accepted->m_result_type) {
        case MempoolAcceptResult::ResultType::VALID:
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
            const UniValue vsize{*accepted->m_vsize};
            tx_result.append_pair("vsize_adjusted", vsize);
            tx_result.append_pair("vsize", vsize);
            tx_result.append_pair("vsize_vip141", Vip141VirtualSizeOfRead(tx, sizes[i]));
            const std::vector<Wtxid>* const fee_wtxids{NewlyAcceptedIncludes(accepted)};
            UniValue fees{UniValue::JOBJ};
            fees.reserve_values(fee_wtxids ? 3 : 1);
            fees.append_pair("base", AmountToUniValue(*accepted->m_base_fee));
            if (fee_wtxids) {
                fees.append_pair("effective-feerate", AmountToUniValue(accepted->m_effective_rate->FeePerKvb()));
                const std::vector<Wtxid>* const before{i > 0 ? NewlyAcceptedIncludes(results[i - 1]) : nullptr};
                UniValue includes{before && *before == *fee_wtxids
                                      ? std::move(shared_includes)
                                      : IncludesJson(*fee_wtxids, tx.GetWitnessHash(), wtxid_hex)};
                const std::vector<Wtxid>* const after{i + 1 < txns.size() ? NewlyAcceptedIncludes(results[i + 1])
                                                                          : nullptr};
                shared_includes = after && *after == *fee_wtxids ? includes : UniValue{};
                fees.append_pair("effective-includes", std::move(includes));
            }
            tx_result.append_pair("fees", std::move(fees));
            for (const CTransactionRef& gone : accepted->m_replaced)
                replaced.insert(gone->GetHash());
            break;
        }
        case MempoolAcceptResult::ResultType::INVALID:
            tx_result.append_pair("error", accepted->m_state.Describe());
            break;
        case MempoolAcceptResult::ResultType::OTHER_WITNESS:
            tx_result.append_pair("other-wtxid", accepted->m_existing_wtxid->HexText());
            break;
        }
        tx_results.append_pair(std::move(wtxid_hex), std::move(tx_result));
    }
    return tx_results;
}

//! The documented shape of the result.
RPCResult BuildSubmitPackageResultDoc()
{
    return RPCResult{
        Type::OBJ,
        "",
        "",
        {
            {Type::STR, "package_msg",
             "The transaction package result message. \"success\" indicates all transactions were "
             "accepted "
             "into or are already in the mempool."},
            {Type::OBJ_DYNAMIC,
             "tx-results",
             "The transaction results keyed by wtxid. An entry is returned for every submitted wtxid.",
             {{Type::OBJ,
               "wtxid",
               "transaction wtxid",
               {
                   {Type::STR_HEX, "txid", "The transaction hash in hex"},
                   {Type::STR_HEX, "other-wtxid", /*optional=*/true,
                    "The wtxid of a different transaction with the same txid but different witness found "
                    "in "
                    "the mempool. This means the submitted transaction was ignored."},
                   {Type::NUM, "vsize_adjusted", /*optional=*/true,
                    "Maximum of sigop-adjusted size (-bytespersigop) and virtual transaction size as "
                    "defined "
                    "in VIP 141."},
                   {Type::NUM, "vsize", /*optional=*/true, VSIZE_DEPRECATED_HELP},
                   {Type::NUM, "vsize_vip141", /*optional=*/true,
                    "Virtual transaction size as defined in VIP 141."},
                   {Type::OBJ,
                    "fees",
                    /*optional=*/true,
                    "Transaction fees",
                    {
                        {Type::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                        {Type::AMOUNT, "effective-feerate", /*optional=*/true,
                         "if the transaction was not already in the mempool, the effective feerate in " +
                             CURRENCY_UNIT +
                             " per KvB. For example, the package feerate and/or feerate with modified "
                             "fees "
                             "from prioritisetransaction."},
                        {Type::ARR,
                         "effective-includes",
                         /*optional=*/true,
                         "if effective-feerate is provided, the wtxids of the transactions whose fees "
                         "and "
                         "vsizes are included in effective-feerate.",
                         {{Type::STR_HEX, "", "transaction wtxid in hex"}}},
                    }},
                   {Type::STR, "error", /*optional=*/true,
                    "Error string if rejected from mempool, or \"package-not-validated\" when the "
                    "package "
                    "aborts before any per-tx processing."},
               }}}},
            {Type::ARR,
             "replaced-transactions",
             /*optional=*/true,
             "List of txids of replaced transactions",
             {{Type::STR_HEX, "", "The transaction id"}}},
        }};
}

} // namespace

RPCMethod submitpackage()
{
    // The server builds the command object for every request; its help
    // texts, argument table, result shape and examples never change, so
    // they are built on the first call and copied after it (a failed build
    // leaves them unbuilt for the next call). The handler stays written
    // here, in the factory, whose name its internal checks report.
    static const RPCMethod method{
        "submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\nThe package will be "
        "validated according to consensus and mempool policy rules. If any transaction passes, it will be "
        "accepted to mempool.\nThis RPC is experimental and the interface may be unstable. Refer to "
        "doc/policy/packages.md for documentation on package policies.\nWarning: successful submission does "
        "not mean the transactions will propagate throughout the network.\n",
        {
            {"package",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "An array of raw transactions.\nThe package must consist of a transaction with (some, all, or "
             "none "
             "of) its unconfirmed parents. A single transaction is permitted.\nNone of the parents may "
             "depend on "
             "each other. Parents that are already in mempool do not need to be present in the package.\nThe "
             "package must be topologically sorted, with the child being the last element in the array if "
             "there "
             "are multiple elements.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""}}},
            {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{DefaultMaxFeeRate()}, MaxFeeRateHelp()},
            {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{DefaultMaxBurnAmount()},
             MaxBurnAmountHelp()},
        },
        BuildSubmitPackageResultDoc(),
        RPCExamples{HelpExampleJsonRpc("submitpackage",
                                       "[\"raw-parent-tx-1\", \"raw-parent-tx-2\", \"raw-child-tx\"]") +
                    HelpExampleCommandLine("submitpackage", "'[\"raw-tx-without-unconfirmed-parents\"]'")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue::EntryList<UniValue> raw_transactions{PackageElements(request.params[0])};
            const CFeeRate max_rate{
                ParseMaxFeeRateArg(self.ArgValue<const UniValue&>(self.GetParamIndex("maxfeerate")))};
            const std::optional<CFeeRate> client_maxfeerate{
                max_rate.GetFee() == 0 ? std::nullopt : std::optional<CFeeRate>{max_rate}};
            const CAmount burn_limit{ParseBurnLimit(request.params[2])};

            Package txns;
            txns.reserve(raw_transactions.size());
            // The size of each element's bytes, for its VIP 141 size.
            std::vector<size_t> sizes;
            sizes.reserve(raw_transactions.size());
            std::vector<unsigned char> scratch;
            for (const UniValue& rawtx : raw_transactions) {
                const std::string& hex{rawtx.get_str()};
                CTransactionRef tx{DecodePackageElement(hex, scratch)};
                CheckBurnLimit(*tx, burn_limit);
                txns.push_back(std::move(tx));
                sizes.push_back(hex.size() / 2);
            }
            CHECK_NONFATAL(!txns.empty());
            if (txns.size() > 1 && !IsChildAndIndependentParents(txns)) {
                throw TransactionErrorToRPCError(
                    node::TransactionError::InvalidPackage,
                    "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureMempool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            Chainstate& chainstate{chainman.GetCurrentChainstate()};
            const PackageMempoolAcceptResult package_result{[&] {
                MainLock lock{cs_main};
                return AcceptPackageToMemoryPool(chainstate, mempool, txns, /*test_accept=*/false,
                                                 client_maxfeerate);
            }()};

            std::string package_msg{"success"};
            const bool all_accepted{package_result.m_state.GetResult() == PackageValidationResult::PACKAGE_NONE};
            switch (package_result.m_state.GetResult()) {
            case PackageValidationResult::PACKAGE_NONE:
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size());
                break;
            case PackageValidationResult::PACKAGE_POLICY_FAIL:
            case PackageValidationResult::PACKAGE_TX_FAIL:
                package_msg = package_result.m_state.Describe();
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size() ||
                               package_result.m_tx_results.empty());
                break;
            case PackageValidationResult::PACKAGE_MEMPOOL_FAIL:
                throw TransactionErrorToRPCError(node::TransactionError::MempoolInternalError,
                                                 package_result.m_state.GetRejectReason());
            }

            BroadcastHeldMembers(node, txns, all_accepted, std::source_location::current());

            UniValue result{UniValue::JOBJ};
            result.reserve_values(3);
            result.append_pair("package_msg", std::move(package_msg));
            const std::vector<const MempoolAcceptResult*> tx_results{
                MemberResults(package_result.m_tx_results, txns, std::source_location::current())};
            std::set<Txid, TxidByteLess> replaced;
            result.append_pair("tx-results", PackageTxResults(txns, tx_results, sizes, replaced));
            UniValue replaced_list{UniValue::JARR};
            replaced_list.reserve_values(replaced.size());
            for (const Txid& txid : replaced)
                replaced_list.append(txid.HexText());
            result.append_pair("replaced-transactions", std::move(replaced_list));
            return result;
        }};
    return method;
}
