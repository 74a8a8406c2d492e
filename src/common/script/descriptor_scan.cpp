/*
 * Cuts descriptor text into pieces by moving the ends of the caller's span, so the characters must
 * outlive the views handed out.
 */
#include <common/script/descriptor_scan.h>

#include <algorithm>
#include <cstddef>

bool ConsumeLiteral(const std::string& str, std::span<const char>& sp, bool skip)
{
    if (sp.size() < str.size() || !std::equal(str.begin(), str.end(), sp.begin())) return false;
    if (skip) sp = sp.subspan(str.size());
    return true;
}

bool MatchCall(const std::string& str, std::span<const char>& sp)
{
    // The size test comes first so that the index and back() stay in range and refer to two
    // different characters; "pk(A)" matched with "pk" is narrowed to "A".
    if (sp.size() < str.size() + 2 || sp[str.size()] != '(' || sp.back() != ')' ||
        !std::equal(str.begin(), str.end(), sp.begin())) {
        return false;
    }
    sp = sp.subspan(str.size() + 1, sp.size() - str.size() - 2);
    return true;
}

std::span<const char> TakeExpression(std::span<const char>& sp)
{
    size_t depth = 0;
    size_t end = 0;
    for (; end < sp.size(); ++end) {
        const char ch = sp[end];
        // Tested before the depth changes, so "multi(1,A),B" stops at index 10 and not at the
        // inner comma.
        if (depth == 0 && (ch == ',' || ch == ')' || ch == '}')) break;
        if (ch == '(' || ch == '{') {
            ++depth;
        } else if ((ch == ')' || ch == '}') && depth > 0) {
            --depth;
        }
    }
    const std::span<const char> expr = sp.first(end);
    sp = sp.subspan(end);
    return expr;
}
