/*
 * Turns a block and its undo records into a compact filter, or rebuilds one from stored bytes, and
 * derives the hashes that link filters into a chain. Both working constructors set the block hash
 * first, since the filter's keys are read from it, then obtain the parameters and hand them to the
 * Golomb-coded set. FilterHash digests the encoded bytes and ChainHeader builds on that digest.
 * The type names come from one table, which the lookups, the type set and the joined list all
 * read.
 */
#include <common/blockfilter/blockfilter.h>

#include <consensus/chain/undo.h>
#include <consensus/primitives/block.h>
#include <consensus/script/script.h>
#include <consensus/serialize/hash.h>

#include <map>
#include <stdexcept>

namespace {

//! The basic type's Golomb-Rice parameter and inverse false-positive rate.
constexpr uint8_t BASIC_FILTER_P = 19;
constexpr uint32_t BASIC_FILTER_M = 784931;

/** The named types in type order; built on first use, so that no static
 *  initialiser elsewhere can see it unfilled. */
const std::map<BlockFilterType, std::string>& FilterTypeNames()
{
    // Invalid has no entry, so it can be neither looked up by name nor listed. A type added here
    // also needs its case in MakeFilterParams, or constructing its filter throws.
    static const std::map<BlockFilterType, std::string> names{{BlockFilterType::Basic, "basic"}};
    return names;
}

FilterElement ScriptBytes(const CScript& script) { return FilterElement(script.begin(), script.end()); }

} // namespace

const std::string& BlockFilterTypeToName(BlockFilterType filter_type)
{
    // Static because a reference to it is returned and must outlive the call.
    static const std::string unknown;
    const auto& names = FilterTypeNames();
    const auto it = names.find(filter_type);
    return it != names.end() ? it->second : unknown;
}

bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : FilterTypeNames()) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& AllBlockFilterTypes()
{
    static const std::set<BlockFilterType> types = [] {
        std::set<BlockFilterType> all;
        for (const auto& entry : FilterTypeNames())
            all.insert(entry.first);
        return all;
    }();
    return types;
}

const std::string& ListBlockFilterTypeNames()
{
    static const std::string names = [] {
        std::string joined;
        for (const auto& entry : FilterTypeNames()) {
            // The separator goes before every name but the first, so the single entry gives
            // "basic" with no comma.
            if (!joined.empty()) joined += ", ";
            joined += entry.second;
        }
        return joined;
    }();
    return names;
}

FilterElementSet CollectBasicFilterElements(const CBlock& block, std::span<const CTxUndo> block_undo)
{
    // Sized once for every candidate script, so that the set never rehashes
    // while it fills.
    size_t candidates = 0;
    // An upper bound: two transactions of two outputs each and three spent coins reserve 7 places,
    // even if some scripts are skipped or repeated.
    for (const CTransactionRef& tx : block.vtx)
        candidates += tx->vout.size();
    for (const CTxUndo& tx_undo : block_undo)
        candidates += tx_undo.spent_coins.size();
    FilterElementSet elements;
    elements.reserve(candidates);
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            // The emptiness test must come first, as an empty script has no first byte to compare.
            const CScript& script = out.scriptPubKey;
            // Provably unspendable outputs would only inflate the filter.
            if (script.empty() || script[0] == OP_RETURN) continue;
            // A script paid twice, or both created and spent in this block, remains one element.
            elements.insert(ScriptBytes(script));
        }
    }
    // A spent script is kept whatever it starts with: a client watching it
    // must learn of the spend.
    for (const CTxUndo& tx_undo : block_undo) {
        for (const Coin& coin : tx_undo.spent_coins) {
            const CScript& script = coin.out.scriptPubKey;
            if (script.empty()) continue;
            elements.insert(ScriptBytes(script));
        }
    }
    return elements;
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash,
                         std::vector<unsigned char> filter, bool skip_decode_check)
    : m_filter_type{filter_type}, m_block_hash{block_hash}
{
    GolombCodedFilter::Params params;
    if (!MakeFilterParams(m_filter_type, params)) throw std::invalid_argument("unknown filter_type");
    // The encoded bytes carry neither keys nor P and M, so these are derived again from type and
    // hash; a wrong block hash would make the filter's matches meaningless.
    m_filter = GolombCodedFilter{params, std::move(filter), skip_decode_check};
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block,
                         std::span<const CTxUndo> block_undo)
    : m_filter_type{filter_type}, m_block_hash{block.GetHash()}
{
    GolombCodedFilter::Params params;
    if (!MakeFilterParams(m_filter_type, params)) throw std::invalid_argument("unknown filter_type");
    // The basic elements are collected without looking at the type, which holds while Basic is the
    // only type that gets parameters.
    m_filter = GolombCodedFilter{params, CollectBasicFilterElements(block, block_undo)};
}

bool BlockFilter::MakeFilterParams(BlockFilterType filter_type, GolombCodedFilter::Params& params) const
{
    switch (filter_type) {
    case BlockFilterType::Basic:
        // Keyed by the block, so that no one script collides in every filter.
        params.k0 = ReadLE64(m_block_hash.data());
        // Bytes 0 to 7 of the hash give the first key and bytes 8 to 15 the second; the other 16
        // are unused.
        params.k1 = ReadLE64(m_block_hash.data() + 8);
        params.P = BASIC_FILTER_P;
        params.M = BASIC_FILTER_M;
        return true;
    case BlockFilterType::Invalid:
        return false;
    }
    // Reached by a value outside the enumeration, such as a type byte of 7 cast by Unserialize.
    return false;
}

uint256 BlockFilter::FilterHash() const
{
    HashWriter hasher;
    // Written raw, without the length prefix that Serialize puts before the same bytes.
    hasher.write(std::as_bytes(std::span{m_filter.GetEncoded()}));
    return hasher.GetHash();
}

uint256 BlockFilter::ChainHeader(const uint256& prev_header) const
{
    const uint256 filter_hash = FilterHash();
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{filter_hash.begin(), filter_hash.end()}));
    // The order is part of the result: filter hash first, then previous header. A change in one
    // filter thus alters its own header and every later one.
    hasher.write(std::as_bytes(std::span{prev_header.begin(), prev_header.end()}));
    return hasher.GetHash();
}
