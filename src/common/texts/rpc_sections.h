// The two-column layout of RPC help blocks: a left column (a field name, a
// brace or a bracket) and a right column (its description).
//
// The RPC framework collects the rows of a help block into a Sections value
// and turns them into text with Sections::ToString. Plain data; one thread at
// a time.
#ifndef ZARNOCK_COMMON_TEXTS_RPC_SECTIONS_H
#define ZARNOCK_COMMON_TEXTS_RPC_SECTIONS_H

#include <cstddef>
#include <string>
#include <vector>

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
     * The laid-out text. Every right column starts at the maximum left width
     * plus 4; continuation lines of a right text start there too, with their
     * own leading spaces dropped. A row with an empty right text is its left
     * text alone. Each row ends with a newline.
     * Throws NonFatalCheckError when a left text holds a newline.
     */
    std::string ToString() const;
};

#endif // ZARNOCK_COMMON_TEXTS_RPC_SECTIONS_H
