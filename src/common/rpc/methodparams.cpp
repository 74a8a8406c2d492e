/*
 * Looks up a method's row by binary search and matches a name against the pieces of that row's
 * text.
 */
#include <common/rpc/methodparams.h>

#include <algorithm>

const MethodParameters* FindMethodParameters(std::string_view method)
{
    const auto& rows{g_method_parameters};
    const auto found{std::lower_bound(
        rows.begin(), rows.end(), method,
        [](const MethodParameters& row, std::string_view name) { return row.m_method < name; })};
    // A missing method lands on the next greater row, or on the end.
    if (found == rows.end() || found->m_method != method) return nullptr;
    return &*found;
}

bool HasParameterName(const MethodParameters& row, std::string_view name)
{
    // Each piece between blanks and bars is one name.
    std::string_view rest{row.m_names};
    while (!rest.empty()) {
        const size_t end{std::min(rest.find_first_of(" |"), rest.size())};
        if (rest.substr(0, end) == name) return true;
        // No separator follows the last piece, so the unclamped end + 1 would exceed what
        // remove_prefix allows.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}
