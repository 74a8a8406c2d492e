// The two-column layout of RPC help blocks: a left column (a field name, a
// brace or a bracket) and a right column (its description).
//
// The RPC framework collects the rows of a help block into a Sections value
// and turns them into text with Sections::ToString. Plain data; one thread at
// a time.
//
// Sections::Push draws one RPC argument and reads the argument declaration
// of the RPC framework, so it is defined there (node/rpc/help.cpp), beside
// RPCArg; code below the node layer never calls it.
#ifndef ZARNOCK_COMMON_TEXTS_RPC_SECTIONS_H
#define ZARNOCK_COMMON_TEXTS_RPC_SECTIONS_H

#include <cstddef>
#include <string>
#include <vector>

struct RPCArg;

/** What holds the element being drawn: an array, an object, or nothing (a
 *  top-level argument or result). */
enum class OuterType {
    ARR,
    OBJ,
    NONE,
};

/** One row of a help block. The left text holds no newline; the right text
 *  may span several lines. */
struct Section {
    std::string m_left;
    std::string m_right;
};

/** The rows of a help block and the widest left text among them. */
struct Sections {
    std::vector<Section> m_sections;
    size_t m_max_pad{0};

    /** Appends a row, raising the maximum left width to its left text. */
    void PushSection(Section s);

    /**
     * Appends the rows of an argument and of its inner arguments, the left
     * texts indented by `current_indent` spaces. An object member shows its
     * name; a scalar at the top level adds nothing (its numbered row is the
     * caller's). Defined by the RPC framework.
     */
    void Push(const RPCArg& arg, size_t current_indent = 5, OuterType outer_type = OuterType::NONE);

    /**
     * The laid-out text. Every right column starts at the maximum left width
     * plus 4; continuation lines of a right text start there too, with their
     * own leading spaces dropped. A row with an empty right text is its left
     * text alone. Each row ends with a newline.
     * Throws NonFatalCheckError when a left text holds a newline.
     */
    std::string ToString() const;
};

#endif // ZARNOCK_COMMON_TEXTS_RPC_SECTIONS_H
