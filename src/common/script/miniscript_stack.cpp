/*
 * Joins and ranks candidate stacks without copying their elements. A list is a tree of shared,
 * unchanging pieces: Concat adds a parent over two lists, and ToVector later copies the leaves
 * out, bottom first. On top of that, + joins two stacks, adding their sizes and merging their
 * marks, while | keeps one of two by the ranking in PrefersSecond. An unavailable stack makes a
 * sum unavailable and loses a choice against an available one.
 */
#include <common/script/miniscript_stack.h>

#include <util/base/check.h>

#include <utility>

namespace miniscript::internal {

ElementList::Piece::~Piece()
{
    // A leaf, or a piece whose parts were already detached, has nothing to release; the pieces
    // popped below end here.
    if (!lower && !upper) return;
    // Release a chain of pieces that only this one holds one by one, so that
    // a long list never recurses through the destructors.
    std::vector<std::shared_ptr<const Piece>> pending;
    auto detach = [&pending](std::shared_ptr<const Piece>& p) {
        // A count above one means another list still uses the piece, so only this reference is
        // dropped.
        if (p && p.use_count() == 1) pending.push_back(std::move(p));
        p.reset();
    };
    detach(lower);
    detach(upper);
    while (!pending.empty()) {
        std::shared_ptr<const Piece> p = std::move(pending.back());
        pending.pop_back();
        detach(p->lower);
        detach(p->upper);
    }
}

ElementList::ElementList(Element element)
{
    auto piece = std::make_shared<Piece>();
    piece->leaf = std::move(element);
    piece->count = 1;
    // Points into the piece itself, which stays valid because a piece can't be copied and keeps
    // its place on the heap.
    piece->top = &piece->leaf;
    m_piece = std::move(piece);
}

const ElementList::Element& ElementList::back() const
{
    Assert(m_piece != nullptr);
    return *m_piece->top;
}

ElementList ElementList::Concat(const ElementList& lower, const ElementList& upper)
{
    // Returning the other list keeps both children of a linked piece non-null, so top can be taken
    // from upper.
    if (lower.empty()) return upper;
    if (upper.empty()) return lower;
    auto piece = std::make_shared<Piece>();
    piece->count = lower.size() + upper.size();
    piece->top = upper.m_piece->top;
    piece->lower = lower.m_piece;
    piece->upper = upper.m_piece;
    ElementList out;
    out.m_piece = std::move(piece);
    return out;
}

std::vector<ElementList::Element> ElementList::ToVector() const
{
    std::vector<Element> out;
    out.reserve(size());
    std::vector<const Piece*> todo;
    if (m_piece) todo.push_back(m_piece.get());
    while (!todo.empty()) {
        const Piece* p = todo.back();
        todo.pop_back();
        if (!p->lower && !p->upper) {
            out.push_back(p->leaf);
            continue;
        }
        // Lower first: push upper beneath it.
        if (p->upper) todo.push_back(p->upper.get());
        if (p->lower) todo.push_back(p->lower.get());
    }
    return out;
}

InputStack::InputStack(std::vector<unsigned char> element)
    : size{element.size() + 1}, stack{std::move(element)}
{}

InputStack& InputStack::SetAvailable(Availability avail)
{
    available = avail;
    if (avail == Availability::NO) {
        stack.clear();
        size = std::numeric_limits<uint64_t>::max();
        has_sig = false;
        malleable = false;
        non_canon = false;
    }
    return *this;
}

InputStack& InputStack::SetHasSig()
{
    has_sig = true;
    return *this;
}

InputStack& InputStack::SetNonCanon()
{
    non_canon = true;
    return *this;
}

InputStack& InputStack::SetMalleable(bool x)
{
    malleable = x;
    return *this;
}

InputStack operator+(InputStack a, InputStack b)
{
    // Returns before the sizes are added, since the all-ones size of an unavailable stack would
    // wrap around.
    if (a.available == Availability::NO || b.available == Availability::NO) {
        a.SetAvailable(Availability::NO);
        return a;
    }
    a.stack = ElementList::Concat(a.stack, b.stack);
    a.size += b.size;
    a.has_sig |= b.has_sig;
    a.malleable |= b.malleable;
    a.non_canon |= b.non_canon;
    if (b.available == Availability::MAYBE) a.available = Availability::MAYBE;
    return a;
}

bool InputStack::PrefersSecond(InputStack& a, InputStack& b)
{
    if (a.available == Availability::NO) return true;
    if (b.available == Availability::NO) return false;
    // A third party could swap the unsigned stack in anyway, so it wins even when it is larger.
    if (a.has_sig != b.has_sig) return a.has_sig;
    if (!a.has_sig) {
        // Neither needs a signature: a third party can pick either.
        a.malleable = true;
        b.malleable = true;
    } else if (a.malleable != b.malleable) {
        return a.malleable;
    }
    if (a.available == Availability::YES && b.available == Availability::YES) return b.size < a.size;
    // Here the larger wins: sizes 34 and 73 give 34 among YES but 73 among MAYBE. Equal sizes keep
    // a.
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) return b.size > a.size;
    return b.available == Availability::YES;
}

InputStack operator|(InputStack a, InputStack b)
{
    return InputStack::PrefersSecond(a, b) ? std::move(b) : std::move(a);
}

} // namespace miniscript::internal
