// Candidate witness stacks of the miniscript satisfier: the element list
// (shared pieces, so that concatenation and choice never copy elements), the
// stack with its availability and marks, the two ways of combining stacks,
// and the five constant stacks every satisfaction starts from.
#ifndef ZARNOCK_COMMON_SCRIPT_MINISCRIPT_STACK_H
#define ZARNOCK_COMMON_SCRIPT_MINISCRIPT_STACK_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace miniscript {

/** Whether a way of satisfying or dissatisfying exists: not at all, with the
 *  data at hand, or only with data that may still come. */
enum class Availability : uint32_t {
    NO = 0,
    YES = 1,
    MAYBE = 2,
};

namespace internal {

/** The witness elements of a stack, bottom first. Concatenation links the
 *  two lists without copying their elements, so that the satisfier can try
 *  many combinations of large child stacks; the elements are copied out once,
 *  by ToVector. Copies share their elements, which never change. Deep lists
 *  are walked and released with explicit stacks. */
class ElementList
{
public:
    using Element = std::vector<unsigned char>;

    ElementList() = default;
    explicit ElementList(Element element);

    size_t size() const { return m_piece ? m_piece->count : 0; }
    bool empty() const { return size() == 0; }
    //! The top element; the list must not be empty.
    const Element& back() const;
    void clear() { m_piece.reset(); }

    //! lower's elements, then upper's (upper's end on top).
    static ElementList Concat(const ElementList& lower, const ElementList& upper);

    //! Every element, bottom first.
    std::vector<Element> ToVector() const;

private:
    struct Piece
    {
        size_t count{0};
        //! The top element of this piece: leaf, or the top of upper.
        const Element* top{nullptr};
        Element leaf;
        // Mutable so that the iterative release can detach them.
        mutable std::shared_ptr<const Piece> lower;
        mutable std::shared_ptr<const Piece> upper;

        Piece() = default;
        Piece(const Piece&) = delete;
        Piece& operator=(const Piece&) = delete;
        ~Piece();
    };
    std::shared_ptr<const Piece> m_piece;
};

/** One candidate witness for one node. */
struct InputStack
{
    Availability available{Availability::YES};
    //! Holds a signature made by the context.
    bool has_sig{false};
    //! A third party could turn it into another valid stack.
    bool malleable{false};
    //! Uses a construction no canonical satisfier needs.
    bool non_canon{false};
    //! Serialized witness size: each element's length plus one; all ones
    //! when not available.
    uint64_t size{0};
    ElementList stack;

    InputStack() = default;
    explicit InputStack(std::vector<unsigned char> element);

    InputStack& SetAvailable(Availability avail);
    InputStack& SetHasSig();
    InputStack& SetNonCanon();
    InputStack& SetMalleable(bool x = true);

    /** Whether choice picks b over a, after marking both malleable when
     *  neither holds a signature (the marks are applied to a and b). */
    static bool PrefersSecond(InputStack& a, InputStack& b);

    //! a's elements, then b's; impossible when either is.
    friend InputStack operator+(InputStack a, InputStack b);
    //! The better of the two for a satisfier that must not be outdone.
    friend InputStack operator|(InputStack a, InputStack b);
};

/** Dissatisfaction and satisfaction of one node. */
struct InputResult
{
    InputStack nsat;
    InputStack sat;

    template<typename A, typename B>
    InputResult(A&& in_nsat, B&& in_sat) : nsat(std::forward<A>(in_nsat)), sat(std::forward<B>(in_sat))
    {}
};

inline const InputStack ZERO{std::vector<unsigned char>{}};
inline const InputStack ZERO32 = [] {
    InputStack s{std::vector<unsigned char>(32, 0)};
    s.SetMalleable();
    return s;
}();
inline const InputStack ONE{std::vector<unsigned char>{1}};
inline const InputStack EMPTY{};
inline const InputStack INVALID = [] {
    InputStack s;
    s.SetAvailable(Availability::NO);
    return s;
}();

} // namespace internal
} // namespace miniscript

#endif // ZARNOCK_COMMON_SCRIPT_MINISCRIPT_STACK_H
