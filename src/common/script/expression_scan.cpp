/*
 * Splits expression text by moving the caller's span forward or narrowing it.
 */
#include <common/script/expression_scan.h>

#include <algorithm>
#include <cstddef>

std::span<const char> TakeExpression(std::span<const char>& sp)
{
    int depth = 0;
    size_t i = 0;
    for (; i < sp.size(); ++i) {
        const char c = sp[i];
        if (c == '(' || c == '{') {
            ++depth;
        } else if (depth > 0 && (c == ')' || c == '}')) {
            // Closes an inner bracket; at depth 0 the same character ends the expression, so
            // "pk(a),b" gives "pk(a)".
            --depth;
        } else if (depth == 0 && (c == ',' || c == ')' || c == '}')) {
            break;
        }
    }
    const std::span<const char> expr = sp.first(i);
    sp = sp.subspan(i);
    return expr;
}

bool MatchCall(std::string_view name, std::span<const char>& sp)
{
    // Room for both brackets, which also keeps the indexing below in range.
    if (sp.size() < name.size() + 2) return false;
    if (sp[name.size()] != '(' || sp.back() != ')') return false;
    if (!std::equal(name.begin(), name.end(), sp.begin())) return false;
    sp = sp.subspan(name.size() + 1, sp.size() - name.size() - 2);
    return true;
}
