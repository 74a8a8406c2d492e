// Raw transaction submission: sendrawtransaction hands one transaction to
// the node for relay or private broadcast, testmempoolaccept runs
// acceptance in test mode; with the argument steps that submitpackage
// shares (maximum fee rate, burn limit, burn check).
#include <node/rpc/mempool_commands.h>

#include <common/options/args.h>
#include <common/policy/feerate.h>
#include <common/policy/packages.h>
#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <common/textforms/core_io.h>
#include <consensus/amount/moneystr.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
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
#include <util/names/reachable_networks.h>
#include <util/names/shared_texts.h>
#include <util/strings/hex_digits.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCResult::Type;

// Both commands put this in front of their own example, because a transaction has to be created
// and signed before either can take it.
std::string CreateAndSignExamples()
{
    return "\nCreate a transaction\n" +
           HelpExampleCommandLine(
               "createrawtransaction",
               "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
           "Sign the transaction, and get back the hex\n" +
           HelpExampleCommandLine("signrawtransactionwithwallet", "\"myhex\"");
}

// Finds the argument by name in the calling method's own declaration, so it does not depend on the
// position. Each command that uses it has to declare `maxfeerate`.
CFeeRate MaxFeeRateOf(const RPCMethod& self)
{
    return ParseMaxFeeRateArg(self.ArgValue<const UniValue&>(self.GetParamIndex("maxfeerate")));
}

} // namespace

// Gives null for every kind of unreadable input and leaves the error text to the callers. The text
// passes three gates: an even count of hex digits, a transaction that parses, and no bytes left
// over. `scratch` is only working space, and its earlier content is overwritten.
CTransactionRef ReadRawTransaction(const std::string& hex, std::vector<unsigned char>& scratch)
{
    // The witness reading of TransactionFromHex, with the ids hashed from
    // the bytes read instead of from the transaction serialized again.
    // Only a text of hex digits in pairs: ParseHexOptional skips whitespace
    // between pairs, but then decodes to less than half the text, which
    // the reading of the transaction text refuses. The room of `scratch`
    // is reused, so that a package's elements share one buffer.
    if (hex.empty() || hex.size() % 2 != 0) return nullptr;
    // Two digits make one byte, so a text of 20 characters needs 10 bytes. The size has to be
    // exact, since the later checks compare the length of the transaction with the length of this
    // buffer. Shrinking a vector keeps its capacity, so a short element after a long one allocates
    // nothing.
    scratch.resize(hex.size() / 2);
    if (!DecodeHexDigits(hex, scratch)) return nullptr;
    // A view into `scratch`, not a copy. The buffer must not be resized or reused until the last
    // use of `read`, which is the construction at the end.
    const std::span<const std::byte> read{std::as_bytes(std::span{scratch})};
    // The in-place reader builds the shared transaction and hashes its ids
    // from the layout it found; where it declines, the stream reader gives
    // the result.
    size_t length{0};
    // `length` receives the number of bytes the transaction took up. If it falls short of the
    // buffer, the input has trailing data and is refused at once. A transaction of 100 bytes
    // followed by one extra byte gives 100 against 101 and so null, without a try at the stream
    // reader.
    if (CTransactionRef tx{ReadSharedTransactionInPlace(read, TX_FORM_WITNESS, length)}) {
        // Returned by name, so that it is moved out rather than copied (a
        // copy and a release of the shared count for every element).
        if (length != read.size()) return nullptr;
        return tx;
    }
    CMutableTransaction mtx;
    // Starts as false and is set only after the whole read has succeeded. An exception thrown
    // midway therefore leaves it false, and the empty handler needs no code of its own.
    bool whole{false};
    try {
        SpanReader reader{read};
        reader >> TX_FORM_WITNESS(mtx);
        // Reading may succeed and still leave bytes behind, so an empty reader is required as
        // well.
        whole = reader.empty();
    } catch (const std::exception&) {
    }
    // Covers both failures of the stream path, an exception and leftover bytes. The construction
    // below relies on it: the ids are hashed from `read`, and a surplus byte there would become
    // part of the hash.
    if (!whole) return nullptr;
    // Every byte was read, so the bytes are the transaction's own form.
    return std::make_shared<const CTransaction>(std::move(mtx), CTransaction::FromReadBytes{}, read);
}

CTransactionRef ReadRawTransaction(const std::string& hex)
{
    // A buffer for this call alone, for callers with a single transaction. Code that decodes
    // several should pass its own to the other overload.
    std::vector<unsigned char> scratch;
    return ReadRawTransaction(hex, scratch);
}

// Turns the null of ReadRawTransaction into a deserialization error with the caller's text, so the
// returned pointer is never null and can be dereferenced without a check.
CTransactionRef DecodeRawTransaction(const std::string& hex, const std::string& failure)
{
    CTransactionRef tx{ReadRawTransaction(hex)};
    if (!tx) throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR, failure);
    return tx;
}

CTransactionRef DecodePackageElement(const std::string& hex, std::vector<unsigned char>& scratch)
{
    // The failure text names the element, so it is made only on failure;
    // the element may be a private key given in a transaction's place.
    CTransactionRef tx{ReadRawTransaction(hex, scratch)};
    // The element goes through QuoteInput before it enters the message, because of the private key
    // case named above. Do not put `hex` into the text directly.
    if (!tx) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                  "TX decode failed: " + QuoteInput(hex, InputQuotes::Bare) +
                                      " Make sure the tx has at least one input.");
    }
    return tx;
}

// Works out the virtual size from the length already known, without serializing the transaction
// again. `size` has to be the full length including witness data, as read from the input; a
// stripped length would have the witness subtracted twice.
int64_t Vip141VirtualSizeOfRead(const CTransaction& tx, size_t size)
{
    // Without a witness the two sizes are equal and the weight is simply four times the size: 200
    // bytes give 800.
    size_t stripped{size};
    if (tx.HasWitness()) {
        // The marker and the flag, then every input's stack with its count.
        stripped -= 2;
        // Inputs with no witness of their own are visited too, as an empty stack still takes one
        // byte for its count once the transaction has the witness form.
        for (const CTxIn& in : tx.vin) {
            const std::vector<std::vector<unsigned char>>& stack{in.scriptWitness.stack};
            // Take 222 bytes and one input whose stack holds items of 71 and 33 bytes. The witness
            // takes 1 for the count, 72 and 34 for the items with their length prefixes, so 107,
            // and 109 with marker and flag. That leaves 113 stripped bytes, a weight of 3 * 113 +
            // 222 = 561, and 141 virtual bytes when 561 / 4 is rounded up.
            stripped -= CompactSizeLength(stack.size());
            for (const std::vector<unsigned char>& item : stack)
                stripped -= CompactSizeLength(item.size()) + item.size();
        }
    }
    // A 32-bit weight, as TransactionVirtualSize takes it.
    const auto weight{static_cast<int32_t>(3 * stripped + size)};
    // The zeros leave signature operations out of the result, so this is the plain size by weight
    // and not the adjusted one.
    return VirtualSizeFromWeight(weight, 0, 0);
}

// Keeps the count within 1 to MAX_PACKAGE_COUNT for its callers. testmempoolaccept depends on the
// lower bound when it takes the first transaction without a check.
UniValue::EntryList<UniValue> PackageElements(const UniValue& array)
{
    const UniValue::EntryList<UniValue> elements{array.as_array().element_values()};
    // Runs before any element is decoded, so an oversized array is turned away without the cost of
    // parsing its transactions.
    if (elements.empty() || elements.size() > MAX_PACKAGE_COUNT) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Array must contain between 1 and " +
                                                             std::to_string(MAX_PACKAGE_COUNT) +
                                                             " transactions.");
    }
    return elements;
}

// Both texts are formatted once: every call of a submission command builds
// its arguments, defaults included.
UniValue DefaultMaxFeeRate()
{
    // With the 8 decimals used for amounts, this is a tenth of a coin per 1000 virtual bytes. A
    // transaction of 200 virtual bytes may then pay at most 2,000,000 of the smallest units.
    static const std::string text{FormatAmount(10000000)};
    return UniValue{text};
}

UniValue DefaultMaxBurnAmount()
{
    // Zero means that no value at all may go to an unspendable output unless the caller raises the
    // limit.
    static const std::string text{FormatAmount(0)};
    return UniValue{text};
}

std::string MaxFeeRateHelp()
{
    return "Reject transactions whose fee rate is higher than the specified value, expressed in " +
           CURRENCY_UNIT + "/kvB.\nFee rates larger than 1" + CURRENCY_UNIT +
           "/kvB are rejected.\nSet to 0 to accept any fee rate.";
}

std::string MaxBurnAmountHelp()
{
    return "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the "
           "OP_RETURN opcode) greater than the specified value, expressed in " +
           CURRENCY_UNIT +
           ".\nIf burning funds through unspendable outputs is desired, increase this value.\nThis check is "
           "based on heuristics and does not guarantee spendability of outputs.\n";
}

// A missing argument becomes 0, in line with the declared default. Amounts are read with 8
// decimals, so "0.00000001" is a limit of 1.
CAmount ParseBurnLimit(const UniValue& value) { return value.is_null() ? 0 : ParseRPCAmount(value, 8); }

// Compares each output with the limit separately and does not add them up. With a limit of 1000,
// two unspendable outputs of 600 pass, while a single one of 1001 throws.
void CheckBurnLimit(const CTransaction& tx, CAmount limit)
{
    for (const CTxOut& out : tx.vout) {
        const CScript& script{out.scriptPubKey};
        // Unknown opcodes count as unspendable here too, in addition to what the script itself
        // reports. This widens the check beyond OP_RETURN outputs.
        const bool unspendable{script.IsUnspendable() || !script.HasOnlyKnownOps()};
        // The comparison is strict: an output equal to the limit passes, and a data output of
        // value 0 passes under the default of 0.
        if (unspendable && out.nValue > limit) {
            throw TransactionErrorToRPCError(node::TransactionError::MaxBurnExceeded);
        }
    }
}

RPCMethod sendrawtransaction()
{
    return RPCMethod{
        "sendrawtransaction",
        "Submit a raw transaction (serialized, hex-encoded) to the network.\n\n"
        "If -privatebroadcast is disabled, then the transaction will be put into the\n"
        "local mempool of the node and will be sent unconditionally to all currently\n"
        "connected peers, so using sendrawtransaction for manual rebroadcast will degrade\n"
        "privacy by leaking the transaction's origin, as nodes will normally not\n"
        "rebroadcast non-wallet transactions already in their mempool.\n\n"
        "If -privatebroadcast is enabled, then the transaction will be sent only via\n"
        "dedicated, short-lived connections to Tor or I2P peers or IPv4/IPv6 peers\n"
        "via the Tor network. This conceals the transaction's origin. The transaction\n"
        "will only enter the local mempool when it is received back from the network.\n"
        "This is a best-effort, experimental feature. The private broadcast queue is\n"
        "bounded: when it is full the call fails and the transaction is not scheduled\n"
        "until an existing one completes or is aborted (see getprivatebroadcastinfo and\n"
        "abortprivatebroadcast).\n\n"
        "A specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be "
        "added to the mempool.\n\n"
        "Related RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The hex string of the raw transaction"},
            {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{DefaultMaxFeeRate()}, MaxFeeRateHelp()},
            {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{DefaultMaxBurnAmount()},
             MaxBurnAmountHelp()},
        },
        RPCResult{Type::STR_HEX, "", "The transaction hash in hex"},
        RPCExamples{CreateAndSignExamples() + "\nSend the transaction (signed hex)\n" +
                    HelpExampleCommandLine("sendrawtransaction", "\"signedhex\"") + "\nAs a JSON-RPC call\n" +
                    HelpExampleJsonRpc("sendrawtransaction", "\"signedhex\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The limit is parsed before the transaction is decoded, so a bad amount is reported
            // first even when the hex is bad as well.
            const CAmount burn_limit{ParseBurnLimit(request.params[2])};
            const CTransactionRef tx{DecodeRawTransaction(
                request.params[0].get_str(), "TX decode failed. Make sure the tx has at least one input.")};
            // The burn check needs only the transaction itself, so it runs before the node is
            // looked up and before anything is submitted. Moving it after the submission would
            // make it useless, as the transaction could already have been relayed.
            CheckBurnLimit(*tx, burn_limit);
            const CFeeRate max_rate{MaxFeeRateOf(self)};
            // The size is taken with zero for both signature operation arguments, so the fee cap
            // follows the plain virtual size.
            const int64_t vsize{TransactionVirtualSize(*tx, 0, 0)};
            // The rate is turned into an absolute fee here because the submission takes an amount.
            // At 10,000,000 per kvB, 250 virtual bytes allow 2,500,000.
            const CAmount max_fee{max_rate.FeeForSize(static_cast<int32_t>(vsize))};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            node::BroadcastMethod method{node::BroadcastMethod::MempoolAndRelay};
            if (gArgs.GetBoolOption("-privatebroadcast", false)) {
                // One reachable network of the two is enough. With neither, the call fails instead
                // of falling back to ordinary relay, which would expose the origin that the option
                // is meant to hide.
                if (!g_reachable_networks.Contains(NET_ONION) && !g_reachable_networks.Contains(NET_I2P)) {
                    throw BuildRPCErrorObject(
                        RPC_MISC_ERROR,
                        "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. "
                        "Maybe "
                        "the location of the Tor proxy couldn't be retrieved from the Tor daemon at startup. "
                        "Check whether the Tor daemon is running and that -torcontrol, -torpassword and "
                        "-i2psam "
                        "are configured properly.");
                }
                // Reached only after the network check, so private broadcast is not chosen without
                // a network to carry it.
                method = node::BroadcastMethod::PrivateBroadcast;
            }
            std::string err_string;
            // Asks the submission to wait for its callback, so that the command does not answer
            // before that step. `err_string` is filled in by the call and adds detail to the error
            // thrown below.
            const node::TransactionError err{node::SubmitAndRelayTransaction(node, tx, err_string, max_fee,
                                                                             method,
                                                                             /*wait_callback=*/true)};
            if (err != node::TransactionError::NoError) throw TransactionErrorToRPCError(err, err_string);
            // The answer is the txid, which leaves out the witness, and not the wtxid.
            return tx->GetHash().HexText();
        }};
}

RPCMethod testmempoolaccept()
{
    return RPCMethod{
        "testmempoolaccept",
        "Returns result of mempool acceptance tests indicating if raw transaction(s) (serialized, "
        "hex-encoded) "
        "would be accepted by mempool.\n\nIf multiple transactions are passed in, parents must come before "
        "children and package policies apply: the transactions cannot conflict with any mempool transactions "
        "or each other.\n\nIf one transaction fails, other transactions may not be fully validated (the "
        "'allowed' key will be blank).\n\nThe maximum number of transactions allowed is " +
            std::to_string(MAX_PACKAGE_COUNT) +
            ".\n\nThis checks if transactions violate the consensus or policy rules.\n\nSee "
            "sendrawtransaction "
            "call.\n",
        {
            {"rawtxs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "An array of hex strings of raw transactions.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""}}},
            {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{DefaultMaxFeeRate()}, MaxFeeRateHelp()},
        },
        RPCResult{
            Type::ARR,
            "",
            "The result of the mempool acceptance test for each raw transaction in the input array.\nReturns "
            "results for each transaction in the same order they were passed in.\nTransactions that cannot "
            "be "
            "fully validated due to failures in other transactions will not contain an 'allowed' result.\n",
            {{Type::OBJ,
              "",
              "",
              {
                  {Type::STR_HEX, "txid", "The transaction hash in hex"},
                  {Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                  {Type::STR, "package-error", /*optional=*/true,
                   "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                  {Type::BOOL, "allowed", /*optional=*/true,
                   "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. "
                   "If "
                   "not present, the tx was not fully validated due to a failure in another tx in the list."},
                  {Type::NUM, "vsize_adjusted", /*optional=*/true,
                   "Maximum of sigop-adjusted size (-bytespersigop) and virtual transaction size as defined "
                   "in "
                   "VIP 141 (only present when 'allowed' is true)."},
                  {Type::NUM, "vsize", /*optional=*/true, VSIZE_DEPRECATED_HELP},
                  {Type::NUM, "vsize_vip141", /*optional=*/true,
                   "Virtual transaction size as defined in VIP 141.\nThis is different from actual "
                   "serialized "
                   "size for witness transactions as witness data is discounted (only present when 'allowed' "
                   "is true)."},
                  {Type::OBJ,
                   "fees",
                   /*optional=*/true,
                   "Transaction fees (only present if 'allowed' is true)",
                   {
                       {Type::AMOUNT, "base", "transaction fee in " + CURRENCY_UNIT},
                       {Type::AMOUNT, "effective-feerate",
                        "the effective feerate in " + CURRENCY_UNIT +
                            " per KvB. May differ from the base feerate if, for example, there are modified "
                            "fees from prioritisetransaction or a package feerate was used."},
                       {Type::ARR,
                        "effective-includes",
                        "transactions whose fees and vsizes are included in effective-feerate.",
                        {{Type::STR_HEX, "", "transaction wtxid in hex"}}},
                   }},
                  {Type::STR, "reject-reason", /*optional=*/true,
                   "Rejection reason (only present when 'allowed' is false)"},
                  {Type::STR, "reject-details", /*optional=*/true,
                   "Rejection details (only present when 'allowed' is false and rejection details exist)"},
              }}}},
        RPCExamples{CreateAndSignExamples() + "\nTest acceptance of the transaction (signed hex)\n" +
                    HelpExampleCommandLine("testmempoolaccept", "'[\"signedhex\"]'") +
                    "\nAs a JSON-RPC call\n" + HelpExampleJsonRpc("testmempoolaccept", "[\"signedhex\"]")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // Count and array shape are settled first, then the fee rate, then each element in
            // order. The first problem found ends the call, so no partial list of results is
            // returned for malformed input.
            const UniValue::EntryList<UniValue> raw_transactions{PackageElements(request.params[0])};
            const CFeeRate max_rate{MaxFeeRateOf(self)};

            Package txns;
            txns.reserve(raw_transactions.size());
            // One buffer for the whole loop, reused by each decode. The transactions in `txns` are
            // separate objects, and the next element overwrites these bytes.
            std::vector<unsigned char> scratch;
            for (const UniValue& rawtx : raw_transactions) {
                const std::string& hex{rawtx.get_str()};
                txns.push_back(DecodePackageElement(hex, scratch));
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureMempool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            Chainstate& chainstate{chainman.GetCurrentChainstate()};
            // The lambda limits cs_main to the acceptance run. The lock is released when it
            // returns, and the JSON below is built from the stored result without holding up
            // validation.
            const PackageMempoolAcceptResult package_result{[&] {
                MainLock lock{cs_main};
                // Package rules apply only from two transactions on. The package call gets no
                // client fee rate; that limit is applied in the loop below, where it can be
                // reported for each transaction.
                if (txns.size() > 1) {
                    return AcceptPackageToMemoryPool(chainstate, mempool, txns, /*test_accept=*/true,
                                                     /*client_maxfeerate=*/{});
                }
                // A lone transaction is wrapped in a package result so that the loop below can
                // treat both cases alike. Its package state is left as constructed, and the
                // verdict is found only in the entry keyed by wtxid.
                PackageMempoolAcceptResult single;
                single.m_tx_results.emplace(txns[0]->GetWitnessHash(),
                                            SubmitTransaction(chainman, txns[0], /*test_accept=*/true));
                return single;
            }()};

            UniValue results{UniValue::JARR};
            // Set once a transaction breaks the caller's fee limit. Later ones then get no
            // verdict. If the second of three is too expensive, the first keeps its result, the
            // second is marked as not allowed, and the third shows only its ids.
            bool exit_early{false};
            for (const CTransactionRef& tx : txns) {
                UniValue result{UniValue::JOBJ};
                result.append_pair("txid", tx->GetHash().HexText());
                result.append_pair("wtxid", tx->GetWitnessHash().HexText());
                // The package's state is shared, so a policy failure is repeated in the entry of
                // every transaction.
                if (package_result.m_state.GetResult() == PackageValidationResult::PACKAGE_POLICY_FAIL) {
                    result.append_pair("package-error", package_result.m_state.Describe());
                }
                // The lookup uses the wtxid, the same key under which the single case stores its
                // result. A lookup by txid would not match for transactions with a witness.
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
                // An entry with no result, or one after a fee failure, is still appended. This
                // keeps the output the same length and in the same order as the input.
                if (exit_early || it == package_result.m_tx_results.end()) {
                    results.append(std::move(result));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
                // A test run must not report a transaction as already in the pool. If it does, the
                // call fails with an internal error instead of giving a wrong verdict, and the
                // node keeps running.
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                    // The optional fields are read without a test here and below. That is valid
                    // only inside the branch for the VALID type, so keep these reads behind it.
                    const CAmount fee{*tx_result.m_base_fee};
                    const int64_t size{*tx_result.m_vsize};
                    const CAmount max_fee{max_rate.FeeForSize(static_cast<int32_t>(size))};
                    // A maximum of 0 means no limit, so it must be tested first, or a rate of 0
                    // would reject each transaction that pays a fee. A fee equal to the maximum
                    // passes. At 10,000,000 per kvB and a size of 200, a fee of 2,000,000 is
                    // allowed and 2,000,001 is not.
                    if (max_fee != 0 && fee > max_fee) {
                        result.append_pair("allowed", false);
                        result.append_pair("reject-reason", "max-fee-exceeded");
                        exit_early = true;
                    } else {
                        result.append_pair("allowed", true);
                        result.append_pair("vsize_adjusted", size);
                        // The same number as `vsize_adjusted`, kept under its older, deprecated
                        // key. The plain size is worked out separately for `vsize_vip141` and can
                        // be smaller.
                        result.append_pair("vsize", size);
                        result.append_pair("vsize_vip141", TransactionVirtualSize(*tx, 0, 0));
                        UniValue fees{UniValue::JOBJ};
                        fees.append_pair("base", AmountToUniValue(fee));
                        fees.append_pair("effective-feerate",
                                         AmountToUniValue(tx_result.m_effective_rate->FeePerKvb()));
                        UniValue includes{UniValue::JARR};
                        // Lists the transactions behind the effective rate, so a reader can tell a
                        // rate shared by several from one that belongs to this transaction alone.
                        for (const Wtxid& wtxid : *tx_result.m_fee_wtxids)
                            includes.append(wtxid.HexText());
                        fees.append_pair("effective-includes", std::move(includes));
                        result.append_pair("fees", std::move(fees));
                    }
                } else {
                    result.append_pair("allowed", false);
                    const TxValidationState& state{tx_result.m_state};
                    if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
                        // Missing inputs get a fixed reason and no `reject-details`, unlike the
                        // other rejections, which take both texts from the validation state.
                        result.append_pair("reject-reason", "missing-inputs");
                    } else {
                        result.append_pair("reject-reason", state.GetRejectReason());
                        result.append_pair("reject-details", state.Describe());
                    }
                }
                results.append(std::move(result));
            }
            return results;
        }};
}
