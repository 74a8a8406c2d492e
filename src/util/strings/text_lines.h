// Lines of a text a user wrote (a configuration file, standard input), read
// the same whatever editor or system wrote it.
#ifndef ZARNOCK_UTIL_STRINGS_TEXT_LINES_H
#define ZARNOCK_UTIL_STRINGS_TEXT_LINES_H

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** The UTF-8 byte order mark that some editors write at the start of a text
 *  file. It is invisible, so a name after it would look right and be wrong. */
inline constexpr std::string_view UTF8_BYTE_ORDER_MARK{"\xEF\xBB\xBF"};

/** The characters other than LF and CR that some systems end or break a
 *  line with, as readers name them in errors: the lines hold none of them. */
inline constexpr std::string_view OTHER_LINE_BREAKS_NAMED{"VT, FF, NEL, U+2028 or U+2029"};

/** Whether `line` holds VT, FF, NEL (U+0085), U+2028 or U+2029 (in UTF-8).
 *  A reader refuses such a line rather than guess: the character may be a
 *  line end that an editor wrote, or a part of a passphrase that the user
 *  typed, and either guess, when wrong, gives a wrong value silently. */
bool HoldsOtherLineBreak(std::string_view line);

/** Whether `text` holds a control character (C0 with the tab, DEL, C1) or
 *  U+2028 or U+2029: what no name or value a user typed on one line holds,
 *  so that a text holding one is shown by its length only. */
bool HoldsControlCharacter(std::string_view text);

/**
 * Reads the lines of a stream one at a time, each without its end. A line
 * ends at LF, at CR LF, at a lone CR (a file written on an old Mac, or by
 * printf with "\r") and at CR CR LF, which is one end: it is what a CR LF
 * end becomes when a file is written through a text-mode converter once more,
 * and an empty line there would move every later line (a -stdin parameter)
 * one place on. A text that ends with a line end has no empty last line. A
 * UTF-8 byte order mark at the start of a line (of the stream, or of a
 * file joined onto another) is dropped, and so is a second one after it.
 *
 * Only what a line needs is read: a line ended by a CR is given at the CR,
 * and the bytes after it that tell the forms apart are read with the next
 * line, so that a caller waits for no byte it does not need. Any other byte, VT, FF and the Unicode
 * separators included, is kept in the line: see HoldsOtherLineBreak.
 */
class TextLineReader
{
public:
    explicit TextLineReader(std::istream& stream) : m_stream{stream} {}

    /** The next line in `line`; false when the stream holds no more. */
    bool Next(std::string& line);

    /** The number of the line that Next gave last, from 1 (0 before). */
    int LineNumber() const { return m_line_number; }

private:
    //! The byte `ahead` places after the next one (0: the next one), read
    //! from the stream into m_ahead when not there yet.
    std::optional<char> Peek(size_t ahead);
    //! Drops the next `count` bytes, which Peek has read.
    void Skip(size_t count);

    std::istream& m_stream;
    //! Bytes taken from the stream and not given in a line yet.
    std::string m_ahead;
    int m_line_number{0};
    //! Whether the last line given ended at a CR whose LF (or CR LF), if
    //! any, is not read yet.
    bool m_after_cr{false};
};

/** The lines of `text` as TextLineReader reads them. */
std::vector<std::string> SplitTextLines(std::string_view text);

#endif // ZARNOCK_UTIL_STRINGS_TEXT_LINES_H
