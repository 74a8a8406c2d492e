// The JSON description of a mempool entry and the four commands that show
// the mempool through it: getrawmempool, getmempoolentry,
// getmempoolancestors and getmempooldescendants.
#include <node/rpc/mempool.h>
#include <node/rpc/mempool_commands.h>

#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/mempool/rbf.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCResult::Type;

//! The sigops-adjusted virtual size with the setting in force now.
int64_t AdjustedVsize(const CTxMemPoolEntry& entry)
{
    // Weight and sigop cost are read from the entry, so the transaction is not measured here; the
    // global setting is read on each call.
    return VirtualSizeFromWeight(entry.GetTxWeight(), entry.GetSigOpCost(), g_bytes_per_sigop);
}

// Starts from an empty object, so the writer takes its quick path for fresh objects. The caller
// holds the mempool lock from finding the entry until this returns, as the fields are read
// straight from the pool.
UniValue EntryOf(const CTxMemPool& pool, const CTxMemPoolEntry& entry) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex)
{
    UniValue info{UniValue::JOBJ};
    MempoolEntryToJSON(pool, info, entry);
    return info;
}

// Turns a missing transaction into an RPC error, so callers need no null check. The result refers
// to an entry owned by the pool: keep the lock for as long as the reference is used, and do not
// store it.
const CTxMemPoolEntry& LookupEntry(const CTxMemPool& pool, const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex)
{
    const CTxMemPoolEntry* entry{pool.GetEntry(txid)};
    if (!entry) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
    return *entry;
}

//! The ids of a set of relatives, or their entry objects keyed by txid.
UniValue DescribeRelatives(const CTxMemPool& pool, const CTxMemPool::EntrySet& entries, bool verbose)
    EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex)
{
    // Both shapes follow the iteration order of the set, and an empty set gives an empty array or
    // an empty object, not an error.
    if (!verbose) {
        UniValue ids{UniValue::JARR};
        for (const auto& it : entries)
            ids.append(it->GetTx().GetHash().HexText());
        return ids;
    }
    // Members are appended without looking for an existing name. That fits here because the set
    // holds an entry once and the keys are the txids of distinct entries.
    UniValue objects{UniValue::JOBJ};
    for (const auto& it : entries)
        objects.append_pair(it->GetTx().GetHash().HexText(), EntryOf(pool, *it));
    return objects;
}

// The two alternatives mirror the two branches of DescribeRelatives, and `kind` is spliced into
// the help text alone. Both outer types need an inner description, or the RPCResult constructor's
// check fails.
RPCResults RelativesResults(const std::string& kind)
{
    return {
        RPCResult{"for verbose = false",
                  Type::ARR,
                  "",
                  "",
                  {{Type::STR_HEX, "", "The transaction id of an in-mempool " + kind + " transaction"}}},
        RPCResult{"for verbose = true",
                  Type::OBJ_DYNAMIC,
                  "",
                  "",
                  {{Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}}},
    };
}

// The order matters: the handlers read the txid as parameter 0 and the verbose flag as argument 1.
// A new argument placed before either of them would shift those indexes in both commands that
// share this list.
std::vector<RPCArg> RelativesArgs()
{
    return {
        {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
         "The transaction id (must be in mempool)"},
        {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
         "True for a json object, false for array of transaction ids"},
    };
}

} // namespace

// Describes the object that WriteMempoolEntryFields builds, and is shared by the help of all four
// commands. The two are tied by nothing but their member names, so a field added, renamed or
// dropped in one has to be changed in the other, and the member count used for reserving room has
// to follow.
std::vector<RPCResult> MempoolEntryResultDoc()
{
    std::vector<RPCResult> doc{
        {Type::NUM, "vsize", VSIZE_DEPRECATED_HELP},
        {Type::NUM, "vsize_vip141",
         "Virtual transaction size as defined in VIP 141.\nThis is different from actual serialized size for "
         "witness transactions as witness data is discounted."},
        {Type::NUM, "vsize_adjusted",
         "Maximum of sigop-adjusted size (-bytespersigop) and virtual transaction size as defined in VIP "
         "141."},
        {Type::NUM, "weight", "transaction weight as defined in VIP 141."},
        {Type::NUM_TIMESTAMP, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        {Type::NUM, "height", "block height when transaction entered pool"},
        {Type::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        {Type::NUM, "descendantsize",
         "virtual transaction size of in-mempool descendants (including this one)"},
        {Type::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        {Type::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        {Type::NUM, "chunkweight",
         "sigops-adjusted weight (as defined in VIP 141 and modified by '-bytespersigop') of this "
         "transaction's chunk"},
        {Type::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        {Type::OBJ,
         "fees",
         "",
         {
             {Type::AMOUNT, "base", "transaction fee, denominated in " + CURRENCY_UNIT},
             {Type::AMOUNT, "modified",
              "transaction fee with fee deltas used for mining priority, denominated in " + CURRENCY_UNIT},
             {Type::AMOUNT, "ancestor",
              "transaction fees of in-mempool ancestors (including this one) with fee deltas used for mining "
              "priority, denominated in " +
                  CURRENCY_UNIT},
             {Type::AMOUNT, "descendant",
              "transaction fees of in-mempool descendants (including this one) with fee deltas used for "
              "mining priority, denominated in " +
                  CURRENCY_UNIT},
             {Type::AMOUNT, "chunk", "transaction fees of chunk, denominated in " + CURRENCY_UNIT},
         }},
        {Type::ARR,
         "depends",
         "unconfirmed transactions used as inputs for this transaction",
         {{Type::STR_HEX, "transactionid", "parent transaction id"}}},
        {Type::ARR,
         "spentby",
         "unconfirmed transactions spending outputs from this transaction",
         {{Type::STR_HEX, "transactionid", "child transaction id"}}},
        {Type::BOOL, "unbroadcast",
         "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any "
         "peers)"},
    };
    // The flag is documented under the same option that makes the copying code compute it, so help
    // and output agree: 16 members without the option, 17 with it.
    if (IsDeprecatedRPCFeatureEnabled("vip125")) {
        doc.emplace_back(
            Type::BOOL, "vip125-replaceable",
            "Whether this transaction signals VIP125 replaceability or has an unconfirmed ancestor "
            "signaling VIP125 replaceability. (DEPRECATED)\n");
    }
    return doc;
}

namespace {

//! The fields but the parents and children, written into `fields` (in
//! place: a full copy fills tens of thousands of them).
void CopyOwnFieldsInto(const CTxMemPool& pool, const CTxMemPoolEntry& entry, bool with_rbf,
                       MempoolEntryFields& fields) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex)
{
    // The values below are taken under one hold of the lock, so they describe a single state of
    // the pool. `parents` and `children` are left as they were, which is why callers pass a
    // freshly made `fields`.
    const CTransaction& tx{entry.GetTx()};
    fields.txid = tx.GetHash();
    fields.wtxid = tx.GetWitnessHash();
    fields.vsize_adjusted = AdjustedVsize(entry);
    // The entry's weight is the transaction's, measured once on entry:
    // the plain virtual size follows from it without measuring again.
    fields.vsize_vip141 = VirtualSizeFromWeight(entry.GetTxWeight(), 0, 0);
    // This is the plain weight; the sigops adjustment shows up in `vsize_adjusted` and not here.
    fields.weight = entry.GetTxWeight();
    fields.time = entry.GetTime();
    fields.height = entry.GetHeight();
    // Both sums count the entry itself, so an unrelated transaction has a count of 1, not 0.
    // CopyMempoolContentsLocked and LinkMempoolContents rely on that when they skip entries
    // without relatives.
    fields.ancestors = pool.SumAncestorStats(entry);
    fields.descendants = pool.SumDescendantStats(entry);
    // The chunk comes from the pool's graph and gives a fee and a size together; the writer later
    // shows that size as `chunkweight`.
    fields.chunk = pool.Graph().GetChunkFeerate(entry);
    fields.base_fee = entry.GetFee();
    fields.modified_fee = entry.GetModifiedFee();
    fields.unbroadcast = pool.IsUnbroadcastTx(tx.GetHash());
    // Without the option `rbf` stays unset, which is how the writer knows to leave the member out.
    // An unset value therefore means "not asked", not "not replaceable".
    if (with_rbf) fields.rbf = IsRBFOptIn(tx, pool);
}

} // namespace

// The way for a single entry: relatives are looked up in the pool directly, so the caller must
// hold the mempool lock throughout. For the whole mempool, CopyMempoolContents finds the same
// links from copied data instead, to keep the lock for less time.
MempoolEntryFields CopyMempoolEntryFields(const CTxMemPool& pool, const CTxMemPoolEntry& entry, bool with_rbf)
{
    MempoolEntryFields fields;
    CopyOwnFieldsInto(pool, entry, with_rbf, fields);
    // Inputs whose transaction is not in the pool are confirmed outputs and are left out. A parent
    // is noted once per input: inputs A:0, A:1 and a confirmed B:0 give the parents A, A, and the
    // writer reduces them to one A.
    for (const CTxIn& in : entry.GetTx().vin) {
        if (pool.exists(in.prevout.hash)) fields.parents.push_back(in.prevout.hash);
    }
    // The order given by the pool is kept as it is, since the writer does not sort children.
    for (const CTxMemPoolEntry& child : pool.ChildrenOf(entry))
        fields.children.push_back(child.GetTx().GetHash());
    return fields;
}

namespace {

//! The members of an entry's object, the replaceability flag included.
constexpr size_t MEMPOOL_ENTRY_MEMBERS{17};

} // namespace

// Works on copied values alone and needs no lock, which lets the verbose listing build its JSON
// after the mempool is released. The parents may come in any order and with repeats; the children
// must already be sorted and free of repeats.
void WriteMempoolEntryFields(const MempoolEntryFields& fields, UniValue& info)
{
    // A fresh object takes members without the search for an existing name,
    // and room for all of them at once.
    const bool fresh{info.empty()};
    // The count includes the replaceability flag, so one slot stays unused when that flag is off.
    if (fresh) info.reserve_values(MEMPOOL_ENTRY_MEMBERS);
    // When the caller's object already has members, each name is searched for first, so that a
    // name already present is not added a second time.
    const auto put{[&](std::string key, UniValue value) {
        if (fresh) {
            info.append_pair(std::move(key), std::move(value));
        } else {
            info.set_member(std::move(key), std::move(value));
        }
    }};
    put("vsize_adjusted", fields.vsize_adjusted);
    // Carries the same sigops-adjusted number as `vsize_adjusted`; the size without the adjustment
    // is found under `vsize_vip141`.
    put("vsize", fields.vsize_adjusted);
    put("vsize_vip141", fields.vsize_vip141);
    put("weight", fields.weight);
    put("time", fields.time);
    put("height", static_cast<uint64_t>(fields.height));
    put("descendantcount", fields.descendants.count);
    put("descendantsize", fields.descendants.vsize);
    put("ancestorcount", fields.ancestors.count);
    put("ancestorsize", fields.ancestors.vsize);
    put("wtxid", fields.wtxid.HexText());
    // The chunk's size is counted in weight units, unlike the virtual sizes above, so it cannot be
    // compared with them directly.
    put("chunkweight", fields.chunk.size);

    // Built as a separate new object, so plain appends suffice even when `info` was not fresh. The
    // ancestor and descendant amounts are sums of modified fees, so they can differ from a sum of
    // the `base` values.
    UniValue fees{UniValue::JOBJ};
    fees.append_pair("base", AmountToUniValue(fields.base_fee));
    fees.append_pair("modified", AmountToUniValue(fields.modified_fee));
    fees.append_pair("ancestor", AmountToUniValue(fields.ancestors.modified_fees));
    fees.append_pair("descendant", AmountToUniValue(fields.descendants.modified_fees));
    fees.append_pair("chunk", AmountToUniValue(fields.chunk.fee));
    put("fees", std::move(fees));

    // The parents in the order of their hex texts; the children in the
    // mempool's txid byte order, as the mempool listed them.
    // Sorted in a vector: most entries have no parent or one, for which a
    // set's node allocations are pure cost.
    std::vector<std::string> parents;
    // Room for one text per noted input, which may be more than remain after repeats are removed.
    parents.reserve(fields.parents.size());
    for (const Txid& parent : fields.parents)
        parents.push_back(parent.HexText());
    std::sort(parents.begin(), parents.end());
    // std::unique drops only neighbouring repeats, so the sort has to come first: "cc", "aa", "aa"
    // becomes "aa", "aa", "cc" and then "aa", "cc".
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    UniValue depends{UniValue::JARR};
    depends.reserve_values(parents.size());
    // The texts are moved out, so `parents` holds nothing useful after this loop.
    for (std::string& parent : parents)
        depends.append(std::move(parent));
    put("depends", std::move(depends));

    UniValue spent_by{UniValue::JARR};
    spent_by.reserve_values(fields.children.size());
    for (const Txid& child : fields.children)
        spent_by.append(child.HexText());
    put("spentby", std::move(spent_by));

    put("unbroadcast", fields.unbroadcast);

    // Written last because it may be absent and may throw. On a throw `info` already holds the
    // sixteen other members, so a caller that catches the error must not use the object as
    // complete.
    if (fields.rbf) {
        if (*fields.rbf == RBFTransactionState::UNKNOWN) {
            throw BuildRPCErrorObject(RPC_MISC_ERROR, "Transaction is not in mempool");
        }
        // By now the state is known; whatever is not REPLACEABLE is reported as false.
        put("vip125-replaceable", *fields.rbf == RBFTransactionState::REPLACEABLE);
    }
}

// Copies and writes in one step, for callers that describe one entry. The mempool lock must be
// held because of the copy, and the option is read again on each call.
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry)
{
    WriteMempoolEntryFields(CopyMempoolEntryFields(pool, entry, IsDeprecatedRPCFeatureEnabled("vip125")),
                            info);
}

// The part of the whole-mempool copy that needs the lock, kept to reading values and noting
// inputs. It appends to `copy.spends` and leaves the link lists alone, so `copy` should come in
// without earlier contents; pre-sized empty entries are fine.
void CopyMempoolContentsLocked(const CTxMemPool& pool, bool with_rbf, MempoolContentsCopy& copy)
{
    const std::vector<CTxMemPool::EntryRef> all{pool.AllEntries()};
    // Does nothing when the caller's guess at the count was right. It must precede the loop, which
    // writes by index and holds references into the vector.
    copy.entries.resize(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const CTxMemPoolEntry& entry{all[i].get()};
        MempoolEntryFields& fields{copy.entries[i]};
        CopyOwnFieldsInto(pool, entry, with_rbf, fields);
        // An entry that is its own only ancestor spends nothing in the
        // mempool: its inputs are not even noted.
        if (fields.ancestors.count <= 1) continue;
        // Each input is noted with the index of the spending entry, whether or not its transaction
        // is in the pool; sorting that out is left to LinkMempoolContents. An entry at index 5
        // with inputs from A and B adds (A, 5) and (B, 5).
        for (const CTxIn& in : entry.GetTx().vin)
            copy.spends.emplace_back(in.prevout.hash, i);
    }
}

// Fills in parents and children without the pool or its lock. As an example, entry 0 is A and
// entry 1 is B, which spends A and a confirmed X. The spends are (A, 1) and (X, 1), and the
// positions hold (A, 0). A is found, so B gets the parent A and A gets the child B; X is not found
// and is dropped.
std::vector<MempoolEntryFields> LinkMempoolContents(MempoolContentsCopy copy)
{
    std::vector<MempoolEntryFields>& entries{copy.entries};
    // An input spends an entry exactly when its txid is one of the copied
    // entries' (the copy is the whole mempool at one moment); the txids are
    // looked up in a sorted list of them.
    if (!copy.spends.empty()) {
        // Compares txids and ignores the index. That is needed because the index means different
        // things on the two sides: in a spend it is the spender's, in a position it is the entry's
        // own.
        const auto less{[](const std::pair<Txid, size_t>& a, const std::pair<Txid, size_t>& b) {
            return CompareTxids(a.first, b.first) < 0;
        }};
        // Only an entry with a descendant besides itself can be spent.
        std::vector<std::pair<Txid, size_t>> positions;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].descendants.count > 1) positions.emplace_back(entries[i].txid, i);
        }
        // The binary search below needs this order, made with the same comparison.
        std::sort(positions.begin(), positions.end(), less);
        // The spends are in entry order and, within an entry, in input
        // order: so are the parents, and the children in entry order.
        for (const auto& spend : copy.spends) {
            const auto found{std::lower_bound(positions.begin(), positions.end(), spend, less)};
            // lower_bound gives the first txid not less than the one sought, which may be a
            // different one, so equality has to be tested. Inputs from confirmed transactions end
            // here.
            if (found == positions.end() || found->first != spend.first) continue;
            entries[spend.second].parents.push_back(spend.first);
            // Both directions are written from the same spend, so the two lists agree. The entries
            // vector is not resized here, so the stored indexes stay valid.
            entries[found->second].children.push_back(entries[spend.second].txid);
        }
    }
    for (MempoolEntryFields& fields : entries) {
        std::vector<Txid>& children{fields.children};
        // With fewer than two children there is nothing to order and no repeat to remove.
        if (children.size() < 2) continue;
        // A child that spends two outputs of the same parent was added twice. Sorting by txid
        // brings the repeats together for std::unique and gives the byte order the writer expects.
        // Repeated parents stay, because the writer removes those itself.
        std::sort(children.begin(), children.end(),
                  [](const Txid& a, const Txid& b) { return CompareTxids(a, b) < 0; });
        children.erase(std::unique(children.begin(), children.end()), children.end());
    }
    // `entries` is a reference into the parameter, so returning it without std::move would copy
    // the whole vector.
    return std::move(entries);
}

// Takes the mempool lock itself, unlike CopyMempoolEntryFields. The result holds values and txids,
// no references into the pool, so it stays usable after entries leave the mempool.
std::vector<MempoolEntryFields> CopyMempoolContents(const CTxMemPool& pool)
{
    // The option is read once, outside the lock, not once an entry.
    const bool with_rbf{IsDeprecatedRPCFeatureEnabled("vip125")};
    // The entries' room is made before the lock, at the size the mempool
    // has now: filling tens of thousands of fresh slots (and faulting in
    // their pages) is work the mempool need not wait for. The copy under
    // the lock only adjusts it when the count changed meanwhile.
    MempoolContentsCopy copy;
    copy.entries.resize(pool.size());
    {
        // Held for the values only; the links between entries are worked
        // out after it is released.
        LockGuard lock{pool.m_mutex};
        CopyMempoolContentsLocked(pool, with_rbf, copy);
    }
    // The guard's scope has ended, so sorting and searching do not hold up the mempool; moving the
    // copy hands over its vectors without duplicating them.
    return LinkMempoolContents(std::move(copy));
}

// Gives one of three shapes: an object keyed by txid when verbose, a bare array of ids, or an
// object with the ids and the sequence number. It locks the pool itself where needed.
UniValue DescribeMempoolContents(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence)
{
    // Refused before any copying is done, so a wrong combination of options costs nothing.
    if (verbose && include_mempool_sequence) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                  "Verbose results cannot contain mempool sequence values.");
    }
    if (verbose) {
        // The values are copied under the mempool lock in one pass; the JSON
        // is built after it is released, so that the mempool is held up
        // only for the copy.
        const std::vector<MempoolEntryFields> entries{CopyMempoolContents(pool)};
        UniValue objects{UniValue::JOBJ};
        objects.reserve_values(entries.size());
        for (const MempoolEntryFields& fields : entries) {
            // A new object for each entry keeps the writer on its append path, without a name
            // search for each member.
            UniValue info{UniValue::JOBJ};
            WriteMempoolEntryFields(fields, info);
            objects.append_pair(fields.txid.HexText(), std::move(info));
        }
        return objects;
    }
    UniValue ids{UniValue::JARR};
    uint64_t sequence;
    {
        // The ids and the sequence number are read under one hold of the lock, so the number
        // belongs to exactly this list. With two separate locks a transaction could enter or leave
        // in between, and a client following later changes could miss or repeat it.
        LockGuard lock{pool.m_mutex};
        for (const CTxMemPoolEntry& entry : pool.AllEntries())
            ids.append(entry.GetTx().GetHash().HexText());
        sequence = pool.CurrentSequence();
    }
    if (!include_mempool_sequence) return ids;
    UniValue result{UniValue::JOBJ};
    result.append_pair("txids", std::move(ids));
    result.append_pair("mempool_sequence", sequence);
    return result;
}

RPCMethod getrawmempool()
{
    return RPCMethod{
        "getrawmempool",
        "Returns all transaction ids in memory pool as a json array of string transaction ids.\n\nHint: use "
        "getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
             "True for a json object, false for array of transaction ids"},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If verbose=false, returns a json object with transaction list and mempool sequence number "
             "attached."},
        },
        {
            RPCResult{"for verbose = false", Type::ARR, "", "", {{Type::STR_HEX, "", "The transaction id"}}},
            RPCResult{"for verbose = true",
                      Type::OBJ_DYNAMIC,
                      "",
                      "",
                      {{Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}}},
            RPCResult{"for verbose = false and mempool_sequence = true",
                      Type::OBJ,
                      "",
                      "",
                      {
                          {Type::ARR, "txids", "", {{Type::STR_HEX, "", "The transaction id"}}},
                          {Type::NUM, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        RPCExamples{HelpExampleCommandLine("getrawmempool", "true") +
                    HelpExampleJsonRpc("getrawmempool", "true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // Both indexes follow the order of the argument list above, and both arguments are
            // declared with a default of false.
            const bool verbose{self.ArgValue<bool>(0)};
            const bool include_mempool_sequence{self.ArgValue<bool>(1)};
            return DescribeMempoolContents(EnsureAnyMempool(request.context), verbose,
                                           include_mempool_sequence);
        }};
}

RPCMethod getmempoolentry()
{
    return RPCMethod{"getmempoolentry",
                     "Returns mempool data for given transaction\n",
                     {{"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
                       "The transaction id (must be in mempool)"}},
                     RPCResult{Type::OBJ, "", "", MempoolEntryResultDoc()},
                     RPCExamples{HelpExampleCommandLine("getmempoolentry", "\"mytxid\"") +
                                 HelpExampleJsonRpc("getmempoolentry", "\"mytxid\"")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         // The id is parsed before the lock is taken, so a malformed one fails
                         // without touching the mempool.
                         const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
                         const CTxMemPool& pool{EnsureAnyMempool(request.context)};
                         LockGuard lock{pool.m_mutex};
                         // Lookup and description share one hold of the lock; releasing it in
                         // between would let the entry be removed while the reference is in use.
                         return EntryOf(pool, LookupEntry(pool, txid));
                     }};
}

RPCMethod getmempoolancestors()
{
    return RPCMethod{"getmempoolancestors",
                     "If txid is in the mempool, returns all in-mempool ancestors.\n",
                     RelativesArgs(),
                     RelativesResults("ancestor"),
                     RPCExamples{HelpExampleCommandLine("getmempoolancestors", "\"mytxid\"") +
                                 HelpExampleJsonRpc("getmempoolancestors", "\"mytxid\"")},
                     [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
                         const bool verbose{self.ArgValue<bool>(1)};
                         const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
                         const CTxMemPool& pool{EnsureAnyMempool(request.context)};
                         LockGuard lock{pool.m_mutex};
                         const CTxMemPoolEntry& entry{LookupEntry(pool, txid)};
                         // The temporary set lives until the end of the full expression, so
                         // passing it by reference is fine. The guard is still held while the
                         // result is built, as the set points at pool entries.
                         return DescribeRelatives(pool, pool.CollectAncestors(entry), verbose);
                     }};
}

RPCMethod getmempooldescendants()
{
    return RPCMethod{"getmempooldescendants",
                     "If txid is in the mempool, returns all in-mempool descendants.\n",
                     RelativesArgs(),
                     RelativesResults("descendant"),
                     RPCExamples{HelpExampleCommandLine("getmempooldescendants", "\"mytxid\"") +
                                 HelpExampleJsonRpc("getmempooldescendants", "\"mytxid\"")},
                     [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
                         const bool verbose{self.ArgValue<bool>(1)};
                         const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
                         const CTxMemPool& pool{EnsureAnyMempool(request.context)};
                         LockGuard lock{pool.m_mutex};
                         // An iterator is needed here, for the collecting call and for the erase,
                         // so LookupEntry is not used; a missing transaction still gives the same
                         // error code and text.
                         const std::optional<CTxMemPool::txiter> it{pool.FindEntryIter(txid)};
                         if (!it)
                             throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                                       "Transaction not in mempool");
                         CTxMemPool::EntrySet descendants;
                         pool.CollectDescendants(*it, descendants);
                         // The result should list relatives and not the transaction asked about,
                         // so it is taken out of the set. Erasing a key that is absent would do
                         // nothing.
                         descendants.erase(*it);
                         return DescribeRelatives(pool, descendants, verbose);
                     }};
}
