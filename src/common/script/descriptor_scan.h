// The tokenising of descriptor and miniscript text: a literal at the front,
// a whole "name(...)" call, and the leading expression up to the next
// separator at bracket depth 0. Each works on a view into the caller's
// buffer, narrowing it in place; nothing is copied or allocated.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_SCAN_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_SCAN_H

#include <span>
#include <string>

/** True when sp begins with str (an empty str always matches); with skip the
 *  match is removed from sp, otherwise sp is unchanged. */
bool ConsumeLiteral(const std::string& str, std::span<const char>& sp, bool skip = true);

/** True when sp is exactly str + "(" + anything + ")"; sp is then narrowed to
 *  the text between the brackets. Unchanged on failure. */
bool MatchCall(const std::string& str, std::span<const char>& sp);

/** The leading expression of sp: everything before the first ',', ')' or '}'
 *  at depth 0, where '(' and '{' open and ')' and '}' close one shared depth.
 *  sp is advanced to the stopping character, which stays in it. */
std::span<const char> TakeExpression(std::span<const char>& sp);

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_SCAN_H
