// Scanning of descriptor and miniscript text: the leading expression of a
// text and the argument of a named call. Results are views into the caller's
// buffer; nothing is copied.
#ifndef ZARNOCK_COMMON_SCRIPT_EXPRESSION_SCAN_H
#define ZARNOCK_COMMON_SCRIPT_EXPRESSION_SCAN_H

#include <span>
#include <string_view>

/** The text before the first ',', ')' or '}' outside brackets (round and
 *  curly brackets share one depth count); sp then starts at that character.
 *  The whole text when there is none. */
std::span<const char> TakeExpression(std::span<const char>& sp);

/** True when sp is name(...) with the ')' as its last character; sp is then
 *  narrowed to the text between the brackets. Unchanged otherwise. */
bool MatchCall(std::string_view name, std::span<const char>& sp);

#endif // ZARNOCK_COMMON_SCRIPT_EXPRESSION_SCAN_H
