// Error texts of the descriptor and key-expression parsers name parts of the
// text the caller wrote, and so do the RPC, REST and client errors about any
// text the caller gave (an id, a hash, hex data, an address, a label, a
// name from a fixed list, a number written as text), and the HTTP and RPC
// debug lines that name a request's target or method; those texts reach
// RPC answers and logs. A descriptor may hold private keys anywhere, in any
// form, run into any other bytes or cut short, and a key may be pasted into
// any other field by mistake, so no test of a part can tell whether it holds
// a piece of a key. Every part an error names therefore goes through this
// module: it is shown as written only while it is too short to hold a piece
// of a key worth hiding, and is otherwise named by its length and its place.
//
// Two kinds of text, two limits, both set here:
// - free text (an id, a hash, hex data, a raw transaction, an address, a
//   descriptor, a key, a label, a JSON argument, a configuration line, the
//   value of an option that takes free text) may hold any piece of a key,
//   so QuoteInput shows at most MAX_QUOTED_INPUT_LENGTH characters of it;
// - a word the user meant to pick from a known set (an option, section,
//   command, parameter, category, network, mode or type name) or a number
//   written as text is the whole text of its field: it holds a key only when
//   the whole key was pasted there, and every key form is longer than
//   MAX_QUOTED_WORD_LENGTH, so QuoteWord shows a word up to that length as
//   written and the error still says what was mistyped. A field the program
//   splits into words (a section and a name at ".", a name and a height at
//   "@", the items of a list at ":" or ",") is judged by its whole text, as
//   the user typed it: a key with one stray separator in its middle splits
//   into pieces each short enough to pass, so QuoteWordPiece shows a piece
//   only while the whole field is short enough.
#ifndef ZARNOCK_COMMON_SCRIPT_QUOTED_INPUT_H
#define ZARNOCK_COMMON_SCRIPT_QUOTED_INPUT_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

/** Free text of at most this many characters is quoted as written. Eight
 *  keeps the short texts an error is usually about readable (a threshold, a
 *  path step, and the eight characters of a fingerprint or a checksum),
 *  while it is a small fraction of any private key's text (a WIF key has 51
 *  or 52 characters, an extended key 111): no error text can carry more than
 *  eight characters of a key in a row. */
inline constexpr size_t MAX_QUOTED_INPUT_LENGTH{8};

/** A word or a number of at most this many characters is quoted as written.
 *  The shortest text of a private key is longer (a WIF key has 51 or 52
 *  characters, the secret in hex 64, an extended key 111), and a word is the
 *  whole text of its field or an item between separators no key's text
 *  holds, so a key pasted where a word belongs is named by its length. */
inline constexpr size_t MAX_QUOTED_WORD_LENGTH{32};

/** How a part short enough to be shown is shown: in single quotes, in double
 *  quotes where an error text has always put the caller's text in those
 *  ("Invalid snapshot type \"x\" specified"), or bare where it has always
 *  put it after a colon or between words ("Invalid Zarnock address:
 *  nowhere"). */
enum class InputQuotes { Single, Double, Bare };

/**
 * How an error text shows `part`, free text: as written when it has at most
 * MAX_QUOTED_INPUT_LENGTH characters, in the quotes that `quotes` names
 * ("'foo(1)'", "\"foo(1)\"" or "foo(1)"), and otherwise as "<N characters
 * at offset P>" when it lies inside the text of this thread's innermost live
 * ParsedInputScope, P counting from 0 at the start of that text, or else as
 * "<N characters>" ("<1 character>" for one).
 */
std::string QuoteInput(std::span<const char> part, InputQuotes quotes = InputQuotes::Single);

/** The same for a word from a known set or a number written as text, which
 *  is shown as written up to MAX_QUOTED_WORD_LENGTH characters. */
std::string QuoteWord(std::span<const char> part, InputQuotes quotes = InputQuotes::Single);

/** A piece of the field `whole` that the program split into words, as
 *  QuoteWord shows it while `whole` has at most MAX_QUOTED_WORD_LENGTH
 *  characters, and otherwise named by its length (and its place). */
std::string QuoteWordPiece(std::span<const char> piece, std::string_view whole,
                           InputQuotes quotes = InputQuotes::Single);

/** `part` named by its length (and its place, as QuoteInput places it)
 *  whatever its length: for a text no error may show, such as the value of
 *  an option whose name is unknown, which may be a mistyped password's. */
std::string NameByLength(std::span<const char> part);

/** The text being parsed on this thread while the scope lives: QuoteInput
 *  counts the offsets of the parts it names from its start. Scopes nest; the
 *  text must outlive the scope. */
class ParsedInputScope
{
public:
    explicit ParsedInputScope(std::string_view text);
    ~ParsedInputScope();
    ParsedInputScope(const ParsedInputScope&) = delete;
    ParsedInputScope& operator=(const ParsedInputScope&) = delete;

private:
    std::string_view m_previous;
};

#endif // ZARNOCK_COMMON_SCRIPT_QUOTED_INPUT_H
