/*
 * Chooses, for each number of taken items, which items to take so that the combined input stack is
 * the preferred one, and checks finished inputs against a node's type. The ChoiceTable constructor
 * works on availability, marks and sizes only and records each decision. WithElements later
 * follows those decisions back and joins the elements for one entry. The items refer to their
 * stacks by pointer, so those stacks must outlive the table's use.
 */
#include <common/script/miniscript_satisfy.h>

#include <utility>

namespace miniscript::internal {

namespace {

//! A stack's availability, marks and size without its elements.
InputStack Marks(const InputStack& s)
{
    InputStack out;
    out.available = s.available;
    out.has_sig = s.has_sig;
    out.malleable = s.malleable;
    out.non_canon = s.non_canon;
    out.size = s.size;
    return out;
}

} // namespace

ChoiceTable::ChoiceTable(const InputStack& init, std::vector<ChoiceItem> items)
    : m_init{init}, m_items{std::move(items)}
{
    const size_t n = m_items.size();
    m_row.reserve(n + 1);
    m_row.push_back(Marks(m_init));
    // Item i adds a row of i + 2 decisions, for j from 0 to i + 1. Three items need 2 + 3 + 4 = 9,
    // and their rows start at 0, 2 and 5.
    m_taken.resize(n * (n + 3) / 2);
    for (size_t i = 0; i < n; ++i) {
        const InputStack skip = Marks(*m_items[i].skip);
        const InputStack take = Marks(*m_items[i].take);
        const size_t base = i * (i + 3) / 2;
        // In place from the top down, so that entries j and j - 1 still hold
        // the previous row when entry j is computed.
        m_row.push_back(m_row.back() + take);
        // Taking every item so far is the one way to reach this count, so there is nothing to
        // compare.
        m_taken[base + i + 1] = true;
        for (size_t j = i; j > 0; --j) {
            InputStack left = m_row[j] + skip;
            InputStack right = m_row[j - 1] + take;
            const bool second = InputStack::PrefersSecond(left, right);
            m_row[j] = second ? std::move(right) : std::move(left);
            m_taken[base + j] = second;
        }
        // Updated last, because entry 1 needs the previous entry 0.
        m_row[0] = m_row[0] + skip;
        m_taken[base] = false;
    }
}

InputStack ChoiceTable::WithElements(InputStack meta, size_t j) const
{
    if (meta.available == Availability::NO) return meta;
    // Which items entry j took, from the last item back; then the elements
    // in item order, each item's above the ones before.
    std::vector<const InputStack*> parts(m_items.size());
    // A taken item leaves j - 1 for the items before it. If j is 1 and item 1 of three was taken,
    // j drops to 0 there and item 0 is skipped.
    for (size_t i = m_items.size(); i > 0; --i) {
        const bool taken = Taken(i - 1, j);
        parts[i - 1] = taken ? m_items[i - 1].take : m_items[i - 1].skip;
        if (taken) --j;
    }
    ElementList elements = m_init.stack;
    for (const InputStack* part : parts)
        elements = ElementList::Concat(elements, part->stack);
    meta.stack = std::move(elements);
    return meta;
}

// Properties of an input are checked only if it is available, except where the type itself
// promises that a dissatisfaction exists.
void CheckSatisfactionAgainstType(Type type, const InputResult& ret)
{
    const bool nsat_available = ret.nsat.available != Availability::NO;
    const bool sat_available = ret.sat.available != Availability::NO;
    if (type << "z"_mst && nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() == 0);
    if (type << "z"_mst && sat_available) CHECK_NONFATAL(ret.sat.stack.size() == 0);
    if (type << "o"_mst && nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() == 1);
    if (type << "o"_mst && sat_available) CHECK_NONFATAL(ret.sat.stack.size() == 1);
    // This size check must precede the call of back() below, which needs a non-empty stack.
    if (type << "n"_mst && sat_available) CHECK_NONFATAL(ret.sat.stack.size() >= 1);
    if (type << "n"_mst && nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() >= 1);
    if (type << "n"_mst && sat_available) CHECK_NONFATAL(!ret.sat.stack.back().empty());
    if (type << "d"_mst) CHECK_NONFATAL(ret.nsat.available != Availability::NO);
    if (type << "d"_mst) CHECK_NONFATAL(!ret.nsat.has_sig);
    if (type << "d"_mst && !ret.nsat.malleable) CHECK_NONFATAL(!ret.nsat.non_canon);
    if (type << "f"_mst && nsat_available) CHECK_NONFATAL(ret.nsat.has_sig);
    if (type << "s"_mst && sat_available) CHECK_NONFATAL(ret.sat.has_sig);
    if (type << "em"_mst) CHECK_NONFATAL(ret.nsat.available != Availability::NO);
    if (type << "em"_mst) CHECK_NONFATAL(!ret.nsat.malleable);
    if (type << "m"_mst && sat_available) CHECK_NONFATAL(!ret.sat.malleable);
    // Holds for any type: a satisfaction not marked malleable must be canonical.
    if (sat_available && !ret.sat.malleable) CHECK_NONFATAL(!ret.sat.non_canon);
}

} // namespace miniscript::internal
