// The help text of a command, rendered from its declaration: the one-line
// synopsis, the description, the numbered argument list with the nested
// members of objects and arrays, the result blocks and the examples.
#include <node/rpc/util.h>

#include <util/format/tinyformat.h>
#include <util/strings/string.h>

namespace {
// Returns a reference, which is valid after the call because the texts are static. Several types
// share a text: both string types read "string", and the three object types read "json object".
// The switch has no default label, which lets a compiler warn when a new type is not handled.
const std::string& KindTypeText(RPCArg::Type type)
{
    static const std::string object{"json object"}, array{"json array"}, string{"string"}, numeric{"numeric"},
        boolean{"boolean"}, amount{"numeric or string"}, range{"numeric or array"}, none{};
    switch (type) {
    case RPCArg::Type::OBJ:
    case RPCArg::Type::OBJ_NAMED_PARAMS:
    case RPCArg::Type::OBJ_USER_KEYS:
        return object;
    case RPCArg::Type::ARR:
        return array;
    case RPCArg::Type::STR:
    case RPCArg::Type::STR_HEX:
        return string;
    case RPCArg::Type::NUM:
        return numeric;
    case RPCArg::Type::BOOL:
        return boolean;
    case RPCArg::Type::AMOUNT:
        return amount;
    case RPCArg::Type::RANGE:
        return range;
    }
    // Reached just for a value outside the cases above.
    return none;
}

//! Each inner argument's synopsis text followed by a comma, then "...]".
std::string ArrayElementsText(const std::vector<RPCArg>& inner, bool oneline)
{
    // The comma after an element is unconditional because the dots follow it: one string element
    // named blockhash gives ["blockhash",...].
    std::string text{"["};
    for (const RPCArg& element : inner) {
        text += element.ToString(oneline);
        text += ',';
    }
    return text + "...]";
}

//! The object members' texts joined by commas.
std::string ObjectMembersText(const std::vector<RPCArg>& inner, bool oneline)
{
    std::string text;
    for (const RPCArg& member : inner) {
        // Puts a comma before each member but the first, so the text has no trailing comma and is
        // empty for an object without members. ToString adds the braces.
        if (!text.empty()) text += ',';
        text += member.ToStringObj(oneline);
    }
    return text;
}
} // namespace

// Renders an argument as a value without its key, both for the synopsis and for the detailed rows.
// Objects and arrays recurse through the two helpers above.
std::string RPCArg::ToString(bool oneline) const
{
    // A declared override replaces the generated text in the synopsis alone; the detailed rows
    // still show the real structure.
    if (oneline && !m_opts.oneline_description.empty()) {
        // An override that starts with a quote would present a number or an array as a string, so
        // it is rejected as an internal bug, but just when the documentation check is switched on.
        // An override such as [scanobjects,...] passes because it starts with a bracket.
        if (m_opts.oneline_description.starts_with('"') && m_type != Type::STR && m_type != Type::STR_HEX &&
            RPCDocCheckEnabled()) {
            throw std::runtime_error{FormatInternalBugMessage(
                tinyformat::FormatToString("non-string RPC arg \"%s\" quotes oneline_description:\n%s",
                                           m_names, m_opts.oneline_description),
                std::source_location::current())};
        }
        return m_opts.oneline_description;
    }
    switch (m_type) {
    case Type::STR_HEX:
    case Type::STR:
        // Strings are shown in quotes and the scalar types below without them, as they would be
        // written in JSON.
        return '"' + PrimaryName() + '"';
    case Type::NUM:
    case Type::RANGE:
    case Type::AMOUNT:
    case Type::BOOL:
        return PrimaryName();
    case Type::OBJ:
        return '{' + ObjectMembersText(m_inner, oneline) + '}';
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // The dots tell the reader that the listed members are not a closed set, unlike for a
        // plain object above.
        return '{' + ObjectMembersText(m_inner, oneline) + ",...}";
    case Type::ARR:
        return ArrayElementsText(m_inner, oneline);
    }
    UNREACHABLE_NONFATAL();
}

// Renders an argument as a member of an object, key first, with a placeholder for the value. A
// numeric member named height becomes "height":n in the synopsis and "height": n, with a space, in
// the detailed rows.
std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string text{'"' + PrimaryName() + "\":"};
    if (!oneline) text += ' ';
    switch (m_type) {
    case Type::STR:
        return text + "\"str\"";
    case Type::STR_HEX:
        return text + "\"hex\"";
    case Type::NUM:
        return text + "n";
    case Type::RANGE:
        return text + "n or [n,n]";
    case Type::AMOUNT:
        return text + "amount";
    case Type::BOOL:
        return text + "bool";
    case Type::ARR:
        return text + ArrayElementsText(m_inner, oneline);
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // An object inside an object has no short form here and ends in the internal error below.
        // Sections::Push draws OBJ and OBJ_USER_KEYS members on rows of their own and does not
        // call this method for them.
        break;
    }
    UNREACHABLE_NONFATAL();
}

// Builds the parenthesis with type and presence, then the description. A boolean with default true
// gives "(boolean, optional, default=true)" followed by a space and the description.
std::string RPCArg::ToHelpDescription(bool is_named) const
{
    std::string text{'('};
    // A one-element type_text is a broken declaration: at() reports it.
    text += m_opts.type_text.empty() ? KindTypeText(m_type) : m_opts.type_text.at(1);
    // The fallback holds one of three things: a default described in words, which is copied as it
    // is, a default value, which is printed as JSON, or a presence. std::get throws if none of
    // them fits.
    if (const auto* hint{std::get_if<DefaultText>(&m_fallback)}) {
        text += ", optional, default=" + *hint;
    } else if (const auto* default_value{std::get_if<Default>(&m_fallback)}) {
        text += ", optional, default=" + default_value->to_json();
    } else if (std::get<Presence>(m_fallback) == Presence::REQUIRED) {
        text += ", required";
    } else if (is_named) {
        // Only named arguments are marked optional. For an element of an array, which has no name,
        // the word would say nothing useful, so Push passes false there.
        text += ", optional";
    }
    text += ')';
    if (m_type == Type::OBJ_NAMED_PARAMS)
        text += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) text += ' ' + m_description;
    return text;
}

// Appends the rows for one argument and recurses into its members, two columns deeper per level.
// For a top-level array of strings it yields "[", the element with its description, "..." and "]".
void Sections::Push(const RPCArg& arg, const size_t current_indent, const OuterType outer_type)
{
    const std::string indent(current_indent, ' ');
    const std::string indent_next(current_indent + 2, ' ');
    // A key is printed just for members of an object; array elements have no key, and a top-level
    // name stands on the numbered row.
    const bool push_name{outer_type == OuterType::OBJ};
    const bool is_top_level{outer_type == OuterType::NONE};
    const std::string separator{is_top_level ? "" : ","};
    const auto key_text{[&] { return push_name ? '"' + arg.GetName() + "\": " : std::string{}; }};
    // Containers show their description on the opening row, except at the top
    // level, where the numbered row already carries it.
    const auto opening_right{[&] { return is_top_level ? std::string{} : arg.ToHelpDescription(push_name); }};

    switch (arg.m_type) {
    case RPCArg::Type::STR_HEX:
    case RPCArg::Type::STR:
    case RPCArg::Type::NUM:
    case RPCArg::Type::AMOUNT:
    case RPCArg::Type::RANGE:
    case RPCArg::Type::BOOL:
    case RPCArg::Type::OBJ_NAMED_PARAMS: {
        // The numbered row already says all there is about a top-level scalar. An options object
        // stops here as well, because RPCMethod::ToString lists its members under a heading of
        // their own.
        if (is_top_level) return;
        std::string left{indent};
        // type_text carries two texts: the first replaces the value placeholder here, the second
        // replaces the type name in ToHelpDescription.
        if (push_name && !arg.m_opts.type_text.empty()) {
            left += key_text() + arg.m_opts.type_text.at(0);
        } else {
            left += push_name ? arg.ToStringObj(false) : arg.ToString(false);
        }
        left += ',';
        PushSection({std::move(left), arg.ToHelpDescription(push_name)});
        return;
    }
    case RPCArg::Type::OBJ:
    case RPCArg::Type::OBJ_USER_KEYS: {
        PushSection({indent + key_text() + '{', opening_right()});
        for (const RPCArg& member : arg.m_inner)
            Push(member, current_indent + 2, OuterType::OBJ);
        // Marks that the caller may add further keys; a plain OBJ closes without this row.
        if (arg.m_type == RPCArg::Type::OBJ_USER_KEYS) PushSection({indent_next + "...", ""});
        PushSection({indent + '}' + separator, ""});
        return;
    }
    case RPCArg::Type::ARR: {
        PushSection({indent + key_text() + '[', opening_right()});
        for (const RPCArg& element : arg.m_inner)
            Push(element, current_indent + 2, OuterType::ARR);
        PushSection({indent_next + "...", ""});
        PushSection({indent + ']' + separator, ""});
        return;
    }
    }
}

// Assembles the full help text: synopsis, description, arguments, named arguments, results and
// examples. The first line must remain the synopsis, because composeHelp cuts the text at the
// first newline for its listing.
std::string RPCMethod::ToString() const
{
    // Arguments from the first hidden one on are left out everywhere.
    const auto shown_end{std::find_if(m_decl->args.begin(), m_decl->args.end(),
                                      [](const RPCArg& arg) { return arg.m_opts.hidden; })};

    std::string text{m_name};
    bool is_optional{false};
    for (auto it = m_decl->args.begin(); it != shown_end; ++it) {
        text += ' ';
        // Parentheses enclose a run of optional arguments and are opened and closed as the run
        // starts and ends. With a required and b and c optional the line reads "name a ( b c )"; a
        // required d after b gives "name a ( b ) d".
        if (it->MayBeOmitted() && !is_optional) {
            text += "( ";
            is_optional = true;
        } else if (!it->MayBeOmitted() && is_optional) {
            text += ") ";
            is_optional = false;
        }
        text += it->ToString(/*oneline=*/true);
    }
    if (is_optional) text += " )";

    // The text of this internal check is fixed: it names the description m_description.
    CheckNonFatal(!m_decl->description.starts_with('\n'), std::source_location::current(),
                  "!m_description.starts_with('\\n')");
    text += "\n\n";
    // Trimmed so that a declaration may end its description with a newline or not and still get
    // the same spacing.
    text += TrimView(m_decl->description);
    text += '\n';

    Sections arguments;
    Sections named_only;
    for (auto it = m_decl->args.begin(); it != shown_end; ++it) {
        const RPCArg& arg{*it};
        // Positions are shown from 1, while handlers index the same arguments from 0.
        const int position{static_cast<int>(std::distance(m_decl->args.begin(), it)) + 1};
        arguments.PushSection(
            {IntegerToText(position) + ". " + arg.PrimaryName(), arg.ToHelpDescription(true)});
        arguments.Push(arg);
        // Members of an options object can be passed by name, so they are collected separately and
        // shown without a number.
        if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
        for (const RPCArg& member : arg.m_inner) {
            named_only.PushSection({member.PrimaryName(), member.ToHelpDescription(true)});
            named_only.Push(member);
        }
    }
    if (!arguments.m_sections.empty()) text += "\nArguments:\n";
    text += arguments.ToString();
    if (!named_only.m_sections.empty()) text += "\nNamed Arguments:\n";
    text += named_only.ToString();

    text += m_decl->results.ToHelpText();
    text += m_decl->examples.ToHelpText();
    return text;
}
