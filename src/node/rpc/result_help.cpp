// The result blocks of a command's help: every documented result shape drawn
// as a JSON-like skeleton, one row per node, with the type and description
// in the right column.
#include <node/rpc/util.h>

#include <algorithm>

namespace {
//! An object or array with inner nodes must draw at least one of them.
bool elision_has_description(const std::vector<RPCResult>& inner)
{
    // Only a SilentElision node draws no row at all. A node with a summary text, or with no
    // elision, counts as drawn; an empty list gives false.
    return std::any_of(inner.begin(), inner.end(), [](const RPCResult& node) {
        return !std::holds_alternative<SilentElision>(node.m_opts.elision);
    });
}

//! Drops the separator of the last member row drawn so far. The pad keeps
//! the width it had with the separator.
void RemoveLastSeparator(Sections& sections) { sections.m_sections.back().m_left.pop_back(); }
} // namespace

// Each alternative result is drawn into its own Sections and gets its own heading, which names the
// condition when there is one.
std::string RPCResults::ToHelpText() const
{
    std::string text;
    for (const RPCResult& result : m_results) {
        Sections sections;
        result.ToSections(sections);
        // A result that is silently elided at the top leaves no rows; skipping it here keeps a
        // heading without a body out of the help.
        if (sections.m_sections.empty()) continue;
        text += result.m_cond.empty() ? std::string{"\nResult:\n"} : "\nResult (" + result.m_cond + "):\n";
        text += sections.ToString();
    }
    return text;
}

// Draws this node and, by recursion, its inner nodes two columns further in. The parent's kind
// decides the decoration: a key inside an object, a trailing comma inside an object or array,
// neither at the top. For an object with the single numeric member "progress", the rows are an
// opening brace, "progress" : n with a comma, and a closing brace; the comma is then taken off
// again by the parent.
void RPCResult::ToSections(Sections& sections, const OuterType outer_type, const int current_indent) const
{
    const std::string indent(static_cast<size_t>(current_indent), ' ');
    const std::string indent_next(static_cast<size_t>(current_indent) + 2, ' ');
    const std::string separator{outer_type == OuterType::NONE ? "" : ","};
    const std::string key{outer_type == OuterType::OBJ ? '"' + m_key_name + "\" : " : std::string{}};
    const auto type_column{[&](const std::string& word) {
        std::string right{'(' + word};
        if (m_optional) right += ", optional";
        right += ')';
        if (!m_description.empty()) right += ' ' + m_description;
        return right;
    }};
    const auto leaf{[&](const std::string& placeholder, const std::string& word) {
        sections.PushSection({indent + key + placeholder + separator, type_column(word)});
    }};

    // The summary replaces the node together with everything inside it, and its row shows no key.
    // This must come before the switch, which would draw the node by its type.
    if (const auto* summary{std::get_if<std::string>(&m_opts.elision)}) {
        sections.PushSection({indent + "..." + separator, *summary});
        return;
    }
    if (std::holds_alternative<SilentElision>(m_opts.elision)) return;

    switch (m_type) {
    case Type::STR:
        return leaf("\"str\"", "string");
    case Type::STR_HEX:
        return leaf("\"hex\"", "string");
    case Type::NUM:
    case Type::AMOUNT:
        return leaf("n", "numeric");
    case Type::NUM_TIMESTAMP:
        return leaf("xxx", "numeric");
    case Type::BOOL:
        return leaf("true|false", "boolean");
    case Type::ANY:
        return leaf("xxx", "any");
    case Type::JSON_NULL:
        // A null member is drawn without its key.
        sections.PushSection({indent + "null" + separator, type_column("json null")});
        return;
    case Type::OBJ:
    case Type::OBJ_DYNAMIC: {
        if (m_inner.empty()) {
            sections.PushSection({indent + key + "{}" + separator, type_column("empty JSON object")});
            return;
        }
        // At least one member row has to follow the opening row. With none, RemoveLastSeparator
        // would cut the brace off the opening row instead of a comma.
        CHECK_NONFATAL(elision_has_description(m_inner));
        sections.PushSection({indent + key + '{', type_column("json object")});
        for (const RPCResult& member : m_inner)
            member.ToSections(sections, OuterType::OBJ, current_indent + 2);
        // Dynamic keys may repeat the pattern, so a "..." row follows and the last member keeps
        // its comma. A fixed object ends with its last member, whose comma goes.
        if (m_type == Type::OBJ_DYNAMIC) {
            sections.PushSection({indent_next + "...", ""});
        } else {
            RemoveLastSeparator(sections);
        }
        sections.PushSection({indent + '}' + separator, ""});
        return;
    }
    case Type::ARR:
    case Type::ARR_TUPLE: {
        sections.PushSection({indent + key + '[', type_column("json array")});
        for (const RPCResult& element : m_inner)
            element.ToSections(sections, OuterType::ARR, current_indent + 2);
        // An array must document its elements; the check also has to pass before back() is called
        // on the list below.
        CHECK_NONFATAL(!m_inner.empty());
        CHECK_NONFATAL(elision_has_description(m_inner));
        // A plain array goes on with further elements, shown by a "..." row. If the last inner
        // node is a summary, its own row already reads "...", so only the comma is dropped. A
        // tuple has a fixed length and gets no such row.
        if (m_type == Type::ARR && !std::holds_alternative<std::string>(m_inner.back().m_opts.elision)) {
            sections.PushSection({indent_next + "...", ""});
        } else {
            RemoveLastSeparator(sections);
        }
        sections.PushSection({indent + ']' + separator, ""});
        return;
    }
    }
    // Every case above returns, so only a type that the switch does not list gets here.
    UNREACHABLE_NONFATAL();
}
