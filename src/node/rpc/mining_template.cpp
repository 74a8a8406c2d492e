// getblocktemplate: VIP22/VIP23 templates with long polling, the proposal
// check of a finished block, and the process-wide template cache that the
// calls share.
#include <node/rpc/mining.h>
#include <node/rpc/mining_commands.h>

#include <common/chainparams/chainparams.h>
#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/rules/consensus.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/mining/block_assembly_options.h>
#include <node/net/connman.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blocking_waits.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>
#include <node/validation/block_checks.h>
#include <node/validation/chainstate.h>
#include <node/validation/versionbits.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>

namespace {

//! The first long-poll round waits this long for a new tip, every later one
//! TEMPLATE_LONGPOLL_ROUND_MS; the mempool counter is looked at between
//! rounds.
constexpr double TEMPLATE_LONGPOLL_FIRST_MS{60000};
// With the tip unchanged, a mempool change 5 seconds into the wait is noticed after about 60
// seconds, and one at 62 seconds after about 70.
constexpr double TEMPLATE_LONGPOLL_ROUND_MS{10000};
//! While the tip stays, a changed mempool rebuilds the template at most this
//! often.
constexpr int64_t TEMPLATE_REBUILD_SECONDS{5};
// Expressed in sigop cost, the scale used since segwit. TemplateReply divides it by
// WITNESS_SCALE_FACTOR for heights before that.
constexpr int64_t MAX_SIGOP_LIMIT{MAX_BLOCK_SIGOPS_COST};
//! No serialized block is larger than its weight.
constexpr int64_t MAX_SIZE_LIMIT{MAX_BLOCK_WEIGHT};

/** The template the calls share; read and written under cs_main. */
struct TemplateCache
{
    // Can still hold an older template while pindex_prev is null, for instance after a failed
    // rebuild, so a non-null pointer here does not mean the cache is valid.
    std::unique_ptr<interfaces::BlockTemplate> block_template;
    //! Null when no valid template is cached.
    const CBlockIndex* pindex_prev{nullptr};
    //! The mempool counter read before the template was built; also the
    //! number of every long-poll id.
    unsigned int transactions_updated_last{0};
    // Taken in seconds just before the last build began; RefreshCache measures the template's age
    // from it.
    int64_t time_start{0};
};

// The function-local static is created on first use and lasts as long as the process. The
// reference carries no lock, so a caller must hold cs_main for as long as it uses the cache.
TemplateCache& Cache()
{
    static TemplateCache cache;
    return cache;
}

// Answers for a proposed block that is already in the block index, from its stored status and
// without checking it again.
UniValue BlockChecksReply(const CBlockIndex& pindex)
{
    // Tested first, because a failed block may also have reached a high validity level and must
    // not be reported as a plain duplicate.
    if (pindex.nStatus & BLOCK_FAILED_VALID) return "duplicate-invalid";
    // The mask strips the other status flags so that the levels compare as numbers. The comparison
    // is strict: a block exactly at BLOCK_VALID_TRANSACTIONS has not been checked further and
    // falls through to "duplicate-inconclusive".
    if ((pindex.nStatus & BLOCK_VALID_MASK) > BLOCK_VALID_TRANSACTIONS) return "duplicate";
    return "duplicate-inconclusive";
}

// Checks a complete block without submitting it. A null reply means the proposal is valid, a
// string gives the reason against it, and undecodable input throws.
UniValue ProposalReply(ChainstateManager& chainman, const UniValue& request_obj)
{
    const UniValue& data{request_obj.lookup_key("data")};
    if (!data.is_string()) throw BuildRPCErrorObject(RPC_TYPE_ERROR, "Missing data String key for proposal");
    CBlock block;
    if (!BlockFromHex(block, data.get_str())) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
    }
    const uint256 hash{block.GetHash()};
    // Taken after decoding, so parsing the hex does not hold up other users of cs_main. It then
    // covers the index lookup as well as the validity test against the current chainstate.
    MainLock lock{cs_main};
    if (const CBlockIndex * pindex{chainman.m_blockman.LookupBlockIndex(hash)})
        return BlockChecksReply(*pindex);
    // Proof of work is not checked, so a client can have a block tested before searching for its
    // nonce. The merkle root is checked and has to match the transactions sent.
    return VIP22ReplyFromState(TestBlockValidity(chainman.CurrentChainstate(), block, /*check_pow=*/false,
                                                 /*check_merkle_root=*/true));
}

// Unwraps the miner's tip and raises an error if there is none yet, so callers can use the result
// without testing it.
interfaces::BlockRef TipOf(interfaces::Mining& miner)
{
    std::optional<interfaces::BlockRef> tip{miner.getTip()};
    return *CheckNonFatal(tip, std::source_location::current(), "miner.getTip()");
}

/** Waits, with cs_main released, until the template for `longpollid` would
 *  differ: a new tip, or a changed mempool counter at the end of a round.
 *  True when the wait was cut short because the node is stopping. */
bool WaitForLongPoll(std::unique_lock<std::recursive_mutex>& lock, const UniValue& longpollid,
                     const interfaces::BlockRef& tip, interfaces::Mining& miner, const CTxMemPool& mempool,
                     const ChainstateManager& chainman)
{
    uint256 hash_watched;
    unsigned int counter_watched;
    // An id is what TemplateReply writes: 64 hex digits of the tip hash followed directly by the
    // mempool counter in decimal. An id ending in 1234 after the hash therefore watches that hash
    // and counter 1234.
    if (longpollid.is_string()) {
        const std::string& id{longpollid.get_str()};
        hash_watched = ParseHashParam(UniValue{id.substr(0, 64)}, "longpollid");
        // substr throws when its start lies beyond the end of the string, so a short id gets an
        // empty tail instead.
        const std::string tail{id.size() > 64 ? id.substr(64) : std::string{}};
        // The number is parsed with 64 bits and then narrowed to the counter's unsigned type. With
        // a 32-bit unsigned int, 4294967297 would become 1.
        counter_watched = static_cast<unsigned int>(ParseDecimalSaturating<int64_t>(tail));
    } else {
        // A longpollid that is neither null nor a string does not raise an error; the wait then
        // starts from the current tip and the counter of the last build.
        hash_watched = tip.hash;
        // Read while the caller's hold of cs_main is still in force, as the cache requires; the
        // lock is released only further down.
        counter_watched = Cache().transactions_updated_last;
    }

    // A wait that would take the last free worker answers at once, as if its
    // rounds had ended, so that "stop" and other calls always find one.
    const BlockingWaitSlot slot;
    // Other threads need cs_main to connect a block, so waiting with it held would keep the
    // awaited tip from arriving. The lock is taken back when this object goes out of scope, on
    // each way out. The slot is declared earlier and so is destroyed after that.
    TempUnlock unlock{lock, cs_main};
    if (!slot.Granted()) return false;
    double timeout_ms{TEMPLATE_LONGPOLL_FIRST_MS};
    // If the RPC server stops between rounds, the loop ends and false is returned. The caller
    // therefore asks IsRPCRunning again and does not rely on the result alone.
    while (IsRPCRunning()) {
        const std::optional<interfaces::BlockRef> new_tip{miner.waitForTipChange(hash_watched, timeout_ms)};
        // The stop request wakes the wait before the RPC server is marked
        // stopped, so a wait that ends without a tip while the node stops
        // counts as stopped already.
        if (!new_tip) return chainman.GetInterrupt().IsSet();
        // A different tip ends the wait at once, without looking at the mempool. The same hash
        // means that the round ran out of time.
        if (new_tip->hash != hash_watched) break;
        timeout_ms = TEMPLATE_LONGPOLL_ROUND_MS;
        // Compared for inequality, not order, so an id from an earlier run of the node with a
        // higher counter also ends the wait here.
        if (mempool.UpdateCounter() != counter_watched) break;
    }
    // False covers a new tip, a changed mempool and a stopped RPC server alike.
    return false;
}

/** Rebuilds the cached template unless it is on `tip` and either the
 *  mempool is unchanged or it is at most TEMPLATE_REBUILD_SECONDS old.
 *  Caller holds cs_main. */
void RefreshCache(ChainstateManager& chainman, interfaces::Mining& miner, const CTxMemPool& mempool,
                  const interfaces::BlockRef& tip) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    TemplateCache& cache{Cache()};
    // The null test comes first because it guards the dereference. On the same tip with a changed
    // counter, a template begun at second 100 is still reused at 105 and rebuilt at 106. A new tip
    // forces a rebuild whatever the age.
    const bool reusable{cache.pindex_prev && cache.pindex_prev->GetBlockHash() == tip.hash &&
                        (mempool.UpdateCounter() == cache.transactions_updated_last ||
                         GetTimeSeconds() - cache.time_start <= TEMPLATE_REBUILD_SECONDS)};
    if (reusable) return;
    // Any failure from here on leaves the cache invalid: the next call builds.
    cache.pindex_prev = nullptr;
    // Read before the build on purpose: a transaction that arrives during the build moves the
    // counter past this value, so the template counts as outdated later. Read afterwards, the
    // change would go unnoticed.
    cache.transactions_updated_last = mempool.UpdateCounter();
    const CBlockIndex* pindex_prev_new{chainman.m_blockman.LookupBlockIndex(tip.hash)};
    cache.time_start = GetTimeSeconds();
    cache.block_template = miner.makeBlockTemplate(BlockAssemblyOptions{}, /*cooldown=*/false);
    CheckNonFatal(cache.block_template != nullptr, std::source_location::current(), "block_template");
    // Set last, since a non-null value is what marks the cache as valid. It is reached only once a
    // template exists.
    cache.pindex_prev = pindex_prev_new;
}

// Lists the block's transactions without the coinbase, in block order. That order matters for the
// dependencies: a parent is found only if it was passed before the child.
UniValue TransactionEntries(const CBlock& block, interfaces::BlockTemplate& block_template, bool pre_segwit)
{
    const std::vector<CAmount> fees{block_template.getTransactionFees()};
    const std::vector<int64_t> sigops{block_template.getTransactionSigops()};
    std::map<Txid, int64_t> positions;
    UniValue transactions{UniValue::JARR};
    int64_t position{0};
    for (const CTransactionRef& tx : block.vtx) {
        // The coinbase takes position 0, so the first listed transaction gets 1, which yields the
        // 1-based numbers that "depends" promises.
        positions[tx->GetHash()] = position++;
        if (tx->IsCoinBase()) continue;
        // The fee and sigop lists have no coinbase entry, and position has already moved on. For
        // the first transaction after the coinbase it is 2, giving index 0; for the next it is 3,
        // giving index 1. This needs the coinbase to come first.
        const size_t index{static_cast<size_t>(position - 2)};
        UniValue entry{UniValue::JOBJ};
        entry.append_pair("data", TransactionToHex(*tx));
        entry.append_pair("txid", tx->GetHash().HexText());
        entry.append_pair("hash", tx->GetWitnessHash().HexText());
        UniValue depends{UniValue::JARR};
        for (const CTxIn& in : tx->vin) {
            // Parents outside the block are not in the map and are left out. A parent spent by two
            // inputs is listed twice.
            if (const auto it{positions.find(in.prevout.hash)}; it != positions.end())
                depends.append(it->second);
        }
        entry.append_pair("depends", std::move(depends));
        // at() throws if the list is shorter than the block, where plain indexing would read past
        // its end.
        entry.append_pair("fee", fees.at(index));
        int64_t tx_sigops{sigops.at(index)};
        if (pre_segwit) {
            // Before segwit, clients count plain sigops and not cost. The division must leave no
            // remainder: with a factor of 4, a cost of 8 becomes 2, while 9 would raise an error
            // and not be rounded.
            CHECK_NONFATAL(tx_sigops % WITNESS_SCALE_FACTOR == 0);
            tx_sigops /= WITNESS_SCALE_FACTOR;
        }
        entry.append_pair("sigops", tx_sigops);
        entry.append_pair("weight", TransactionWeight(*tx));
        transactions.append(std::move(entry));
    }
    return transactions;
}

// Builds the reply from the cached template. RefreshCache must have run for the same tip under the
// same hold of cs_main, because the cache, pindex_prev and tip are taken to agree.
UniValue TemplateReply(ChainstateManager& chainman, const std::set<std::string>& client_rules,
                       const interfaces::BlockRef& tip)
{
    TemplateCache& cache{Cache()};
    const Consensus::Params& consensus{chainman.GetConsensus()};
    // Stops with an error if the cache is not valid, which also covers a tip that RefreshCache did
    // not find in the block index.
    const CBlockIndex& pindex_prev{*CHECK_NONFATAL(cache.pindex_prev)};
    // A copy, so the time and version changes below, which depend on the moment and on the
    // client's rules, do not leak into the template that later calls reuse.
    CBlock block{cache.block_template->getBlockCopy()};
    // A cached template may be several seconds old or more, so the header time is brought up to
    // date for each reply.
    node::UpdateBlockTime(&block, consensus, &pindex_prev);
    const int next_height{pindex_prev.nHeight + 1};
    // Decided for the block to be mined, not for the tip: with a segwit_height of 100, a tip at 99
    // already gives a segwit template, and a tip at 98 does not.
    const bool pre_segwit{next_height < consensus.segwit_height};

    UniValue transactions{TransactionEntries(block, *cache.block_template, pre_segwit)};
    arith_uint256 target;
    // nBits is expanded after UpdateBlockTime, so that the target matches the header as it is
    // sent, including "bits" further down.
    target.SetCompactBits(block.nBits);

    UniValue rules{UniValue::JARR};
    rules.append("csv");
    if (!pre_segwit) {
        // A leading "!" marks a rule that a client must know in order to use the template; names
        // without it can be ignored by a client that does not know them.
        rules.append("!segwit");
        rules.append("taproot");
    }
    if (consensus.is_signet) rules.append("!signet");

    UniValue vbavailable{UniValue::JOBJ};
    const TemplateDeploymentMaps deployments{
        chainman.m_versionbitscache.TemplateDeploymentStatus(pindex_prev, consensus)};
    const auto rule_name{[](const std::string& name, const TemplateDeploymentEntry& entry) {
        return entry.optional_rule ? name : "!" + name;
    }};
    // Takes the version bit away again if the rule is not optional and the client did not name it,
    // so that a miner does not signal for something it does not support. A mask of 4 turns version
    // 0x20000004 into 0x20000000.
    const auto clear_unsupported{[&](const std::string& name, const TemplateDeploymentEntry& entry) {
        if (!entry.optional_rule && !client_rules.contains(name))
            block.nVersion &= ~static_cast<int32_t>(entry.mask);
    }};
    for (const auto& [name, entry] : deployments.signalling) {
        vbavailable.append_pair(rule_name(name, entry), entry.bit);
        clear_unsupported(name, entry);
    }
    for (const auto& [name, entry] : deployments.locked_in) {
        // The bit is switched on for locked-in deployments first and cleared afterwards for
        // clients without support. In the opposite order the clearing would have no effect.
        block.nVersion |= static_cast<int32_t>(entry.mask);
        vbavailable.append_pair(rule_name(name, entry), entry.bit);
        clear_unsupported(name, entry);
    }
    for (const auto& [name, entry] : deployments.active) {
        rules.append(rule_name(name, entry));
        // For an active rule, dropping a bit is no way out, since the block has to follow the
        // rule. The whole request fails, and the error names the rule the client lacks.
        if (!entry.optional_rule && !client_rules.contains(name)) {
            throw BuildRPCErrorObject(
                RPC_INVALID_PARAMETER,
                tinyformat::FormatToString("Support for '%s' rule requires explicit client support", name));
        }
    }

    UniValue result{UniValue::JOBJ};
    UniValue capabilities{UniValue::JARR};
    capabilities.append("proposal");
    result.append_pair("capabilities", std::move(capabilities));
    // Written after the deployment loops, because they may still set or clear bits in nVersion.
    result.append_pair("version", block.nVersion);
    result.append_pair("rules", std::move(rules));
    result.append_pair("vbavailable", std::move(vbavailable));
    // Zero demands no version bits, so a client may clear those it was offered.
    result.append_pair("vbrequired", 0);
    result.append_pair("previousblockhash", block.hashPrevBlock.HexText());
    result.append_pair("transactions", std::move(transactions));
    result.append_pair("coinbaseaux", UniValue{UniValue::JOBJ});
    // Read from the template's own coinbase, whose first output carries the value the miner may
    // claim.
    result.append_pair("coinbasevalue", block.vtx[0]->vout[0].nValue);
    // Uses the counter stored at build time and not the current one. If the mempool has moved on
    // since a reused template was built, a wait with this id ends after its first round instead of
    // missing that change.
    result.append_pair("longpollid", tip.hash.HexText() +
                                         tinyformat::FormatToString("%u", cache.transactions_updated_last));
    result.append_pair("target", target.ToHex());
    result.append_pair("mintime", node::GetMinimumTime(&pindex_prev, consensus.RetargetInterval()));
    UniValue mutable_fields{UniValue::JARR};
    mutable_fields.append("time");
    mutable_fields.append("transactions");
    mutable_fields.append("prevblock");
    result.append_pair("mutable", std::move(mutable_fields));
    result.append_pair("noncerange", "00000000ffffffff");
    // Local copies, because the limits are scaled down for heights before segwit while the
    // constants stay as they are.
    int64_t sigop_limit{MAX_SIGOP_LIMIT};
    int64_t size_limit{MAX_SIZE_LIMIT};
    if (pre_segwit) {
        CHECK_NONFATAL(sigop_limit % WITNESS_SCALE_FACTOR == 0);
        sigop_limit /= WITNESS_SCALE_FACTOR;
        CHECK_NONFATAL(size_limit % WITNESS_SCALE_FACTOR == 0);
        size_limit /= WITNESS_SCALE_FACTOR;
    }
    result.append_pair("sigoplimit", sigop_limit);
    result.append_pair("sizelimit", size_limit);
    // Weight is a segwit measure, so the key is missing from earlier templates; those clients go
    // by sizelimit and sigoplimit.
    if (!pre_segwit) result.append_pair("weightlimit", static_cast<uint64_t>(MAX_BLOCK_WEIGHT));
    result.append_pair("curtime", static_cast<int64_t>(block.nTime));
    // Padded to eight hex digits, so leading zeros of the compact target are kept.
    result.append_pair("bits", tinyformat::FormatToString("%08x", block.nBits));
    result.append_pair("height", next_height);
    if (consensus.is_signet) result.append_pair("signet_challenge", BytesToHex(consensus.signet_challenge));
    const node::CoinbaseTemplate coinbase{cache.block_template->getCoinbaseTemplate()};
    // The key is left out when the template requires no extra coinbase output. One required output
    // is reported as the witness commitment; with several it would be unclear which is meant, so
    // that raises an error.
    if (!coinbase.required_outputs.empty()) {
        CHECK_NONFATAL(coinbase.required_outputs.size() == 1);
        const CScript& script{coinbase.required_outputs[0].scriptPubKey};
        result.append_pair("default_witness_commitment", BytesToHex(std::span{script.data(), script.size()}));
    }
    return result;
}

// Shared by the mintime and curtime descriptions. These are std::string objects and not literals,
// because two literals cannot be joined with +.
const std::string UNIX_TIME_TEXT{"UNIX epoch time"};
const std::string TIMEWARP_TEXT{". Adjusted for the proposed VIP94 timewarp rule."};

} // namespace

// Drops the template so that it does not live on in the static cache until the process ends. A
// later request finds the cache invalid and builds again.
void ReleaseBlockTemplateCache()
{
    MainLock lock{cs_main};
    TemplateCache& cache{Cache()};
    // Has to be cleared together with the template: if it stayed set, RefreshCache could take the
    // cache as reusable and TemplateReply would dereference a null template.
    cache.pindex_prev = nullptr;
    cache.block_template.reset();
}

// Answers either a template or a proposal request. For a template it reads the client's rules,
// checks that the node is ready, waits if a longpollid was given, checks the rules, then refreshes
// the cache and writes the reply from it.
RPCMethod getblocktemplate()
{
    using Type = RPCResult::Type;
    return RPCMethod{
        "getblocktemplate",
        "If the request parameters include a 'mode' key, that is used to explicitly select between the "
        "default "
        "'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "For full specification, see VIPs 22, 23, 9, and 145:\n"
        "    VIP 22: getblocktemplate, the fundamentals\n"
        "    VIP 23: getblocktemplate, pooled mining\n"
        "    VIP 9: version bits, and its getblocktemplate changes\n"
        "    VIP 145: getblocktemplate updates for segregated witness\n",
        {
            {"template_request",
             RPCArg::Type::OBJ,
             RPCArg::Presence::REQUIRED,
             "Format of the template",
             {
                 {"mode", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                  "This must be set to \"template\", \"proposal\" (see VIP 23), or omitted"},
                 {"capabilities",
                  RPCArg::Type::ARR,
                  RPCArg::Presence::OMITTABLE,
                  "A list of strings",
                  {
                      {"str", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                       "client side supported feature, 'longpoll', 'coinbasevalue', 'proposal', "
                       "'serverlist', "
                       "'workid'"},
                  }},
                 {"rules",
                  RPCArg::Type::ARR,
                  RPCArg::Presence::REQUIRED,
                  "A list of strings",
                  {
                      {"segwit", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                       "(literal) indicates client side segwit support"},
                      {"str", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                       "other client side supported softfork deployment"},
                  }},
                 {"longpollid", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                  "delay processing request until the result would vary significantly from the "
                  "\"longpollid\" "
                  "of a prior template"},
                 {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
                  "proposed block data to check, encoded in hexadecimal; valid only for mode=\"proposal\""},
             }},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", Type::JSON_NULL, "", ""},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", Type::STR, "",
                      "According to VIP22"},
            RPCResult{
                "Otherwise",
                Type::OBJ,
                "",
                "",
                {
                    {Type::NUM, "version", "The preferred block version"},
                    {Type::ARR,
                     "rules",
                     "specific block rules that are to be enforced",
                     {
                         {Type::STR, "",
                          "name of a rule the client must understand to some extent; see VIP 9 for format"},
                     }},
                    {Type::OBJ_DYNAMIC,
                     "vbavailable",
                     "set of pending, supported versionbit (VIP 9) softfork deployments",
                     {
                         {Type::NUM, "rulename",
                          "identifies the bit number as indicating acceptance and readiness for the named "
                          "softfork "
                          "rule"},
                     }},
                    {Type::ARR,
                     "capabilities",
                     "",
                     {
                         {Type::STR, "value", "A supported feature, for example 'proposal'"},
                     }},
                    {Type::NUM, "vbrequired",
                     "bit mask of versionbits the server requires set in submissions"},
                    {Type::STR, "previousblockhash", "The hash of current highest block"},
                    {Type::ARR,
                     "transactions",
                     "contents of non-coinbase transactions that should be included in the next block",
                     {
                         {Type::OBJ,
                          "",
                          "",
                          {
                              {Type::STR_HEX, "data",
                               "transaction data encoded in hexadecimal (byte-for-byte)"},
                              {Type::STR_HEX, "txid",
                               "transaction hash excluding witness data, shown in byte-reversed hex"},
                              {Type::STR_HEX, "hash",
                               "transaction hash including witness data, shown in byte-reversed hex"},
                              {Type::ARR,
                               "depends",
                               "array of numbers",
                               {
                                   {Type::NUM, "",
                                    "transactions before this one (by 1-based index in 'transactions' list) "
                                    "that "
                                    "must be present in the final block if this one is"},
                               }},
                              {Type::NUM, "fee",
                               "difference in value between transaction inputs and outputs (in pellions); "
                               "for "
                               "coinbase transactions, this is a negative Number of the total collected "
                               "block "
                               "fees (ie, not including the block subsidy); if key is not present, fee is "
                               "unknown "
                               "and clients MUST NOT assume there isn't one"},
                              {Type::NUM, "sigops",
                               "total SigOps cost, as counted for purposes of block limits; if key is not "
                               "present, "
                               "sigop cost is unknown and clients MUST NOT assume it is zero"},
                              {Type::NUM, "weight",
                               "total transaction weight, as counted for purposes of block limits"},
                          }},
                     }},
                    {Type::OBJ_DYNAMIC,
                     "coinbaseaux",
                     "data that should be included in the coinbase's scriptSig content",
                     {
                         {Type::STR_HEX, "key", "values must be in the coinbase (keys may be ignored)"},
                     }},
                    {Type::NUM, "coinbasevalue",
                     "maximum allowable input to coinbase transaction, including the generation award and "
                     "transaction fees (in pellions)"},
                    {Type::STR, "longpollid",
                     "an id to include with a request to longpoll on an update to this template"},
                    {Type::STR, "target", "The hash target"},
                    {Type::NUM_TIMESTAMP, "mintime",
                     "The minimum timestamp appropriate for the next block time, expressed in " +
                         UNIX_TIME_TEXT + TIMEWARP_TEXT},
                    {Type::ARR,
                     "mutable",
                     "list of ways the block template may be changed",
                     {
                         {Type::STR, "value",
                          "A way the block template may be changed, e.g. 'time', 'transactions', "
                          "'prevblock'"},
                     }},
                    {Type::STR_HEX, "noncerange", "A range of valid nonces"},
                    {Type::NUM, "sigoplimit", "limit of sigops in blocks"},
                    {Type::NUM, "sizelimit", "limit of block size"},
                    {Type::NUM, "weightlimit", /*optional=*/true, "limit of block weight"},
                    {Type::NUM_TIMESTAMP, "curtime",
                     "current timestamp in " + UNIX_TIME_TEXT + TIMEWARP_TEXT},
                    {Type::STR, "bits", "compressed target of next block"},
                    {Type::NUM, "height", "The height of the next block"},
                    {Type::STR_HEX, "signet_challenge", /*optional=*/true, "Only on signet"},
                    {Type::STR_HEX, "default_witness_commitment", /*optional=*/true,
                     "a valid witness commitment for the unmodified block template"},
                }},
        },
        RPCExamples{HelpExampleCommandLine("getblocktemplate", "'{\"rules\": [\"segwit\"]}'") +
                    HelpExampleJsonRpc("getblocktemplate", "{\"rules\": [\"segwit\"]}")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            interfaces::Mining& miner{EnsureMining(node)};

            std::string mode{"template"};
            UniValue longpollid;
            std::set<std::string> client_rules;
            const UniValue& request_obj{request.params[0]};
            // Without a request object the mode stays "template" and no wait takes place, but the
            // rule set stays empty, so the segwit check below refuses the call.
            if (!request_obj.is_null()) {
                const UniValue& mode_value{request_obj.lookup_key("mode")};
                // A missing mode reads as null and keeps the default, while a mode of another type
                // is an error.
                if (mode_value.is_string()) {
                    mode = mode_value.get_str();
                } else if (!mode_value.is_null()) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");
                }
                longpollid = request_obj.lookup_key("longpollid");
                // Returns before the peer and sync checks and before the rules are read, so a
                // proposal can be tested on a node without connections and needs no rule list.
                if (mode == "proposal") return ProposalReply(chainman, request_obj);
                const UniValue& rules_value{request_obj.lookup_key("rules")};
                if (rules_value.is_array()) {
                    for (const UniValue& rule : rules_value.element_values())
                        client_rules.insert(rule.get_str());
                }
            }
            if (mode != "template") throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");

            // On a non-main chain, templates are given out without peers and during initial
            // download, so a lone test node can mine.
            if (!miner.isNonMainChain()) {
                if (EnsureConnman(node).CountNodesByDirection(CONNECTIONS_ALL) == 0) {
                    throw BuildRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Vornalith is not connected!");
                }
                if (miner.inInitialBlockDownload()) {
                    throw BuildRPCErrorObject(RPC_CLIENT_IN_INITIAL_DOWNLOAD,
                                              "Vornalith is in initial sync and waiting for blocks...");
                }
            }
            const CTxMemPool& mempool{EnsureMempool(node)};

            // A UniqueLock, because WaitForLongPoll has to release cs_main and take it back
            // through this object. From the end of that wait it stays held until the reply is
            // built.
            UniqueLock lock{cs_main};
            interfaces::BlockRef tip{TipOf(miner)};
            if (!longpollid.is_null()) {
                const bool stopping{WaitForLongPoll(lock, longpollid, tip, miner, mempool, chainman)};
                // The tip may have moved while the lock was released, so the one read before the
                // wait must not be used for the template.
                tip = TipOf(miner);
                // Both tests are needed: the wait reports an interrupt it saw itself, but returns
                // false when the RPC server had stopped before a round began.
                if (stopping || !IsRPCRunning())
                    throw BuildRPCErrorObject(RPC_SHUTTING_DOWN, "Shutting down");
            }

            const Consensus::Params& consensus{chainman.GetConsensus()};
            // Comes ahead of the segwit test, so a signet client that named neither rule is told
            // about both in one message.
            if (consensus.is_signet && !client_rules.contains("signet")) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    "getblocktemplate must be called with the signet rule set (call with "
                    "{\"rules\": [\"segwit\", \"signet\"]})");
            }
            if (!client_rules.contains("segwit")) {
                throw BuildRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    "getblocktemplate must be called with the segwit rule set (call with "
                    "{\"rules\": [\"segwit\"]})");
            }
            // Refresh and reply share one hold of cs_main, so no other call can replace or release
            // the cached template between them.
            RefreshCache(chainman, miner, mempool, tip);
            return TemplateReply(chainman, client_rules, tip);
        }};
}
