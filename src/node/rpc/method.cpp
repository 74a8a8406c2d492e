// Construction of RPC declarations and the consistency checks that run while
// they are built, and the argument tables derived from them.
#include <node/rpc/util.h>

#include <util/strings/string.h>

#include <algorithm>
#include <iterator>
#include <string_view>

// Builds the declarations of RPC commands and rejects inconsistent ones at construction, so that
// later code can rely on their shape. Arguments and results check their own nesting first;
// RPCMethod then stores the complete declaration as shared constant data and checks names and
// defaults across all arguments. The name and conversion tables and the index lookup read that
// stored declaration and do not change it. Alternative names of an argument are kept in one string
// separated by '|', which each reader splits or refuses as it needs.
RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS &&
                   type != Type::OBJ_USER_KEYS);
}

// The counterpart for kinds with members: together the two constructors sort the kinds into plain
// and nested, and a kind used with the wrong one fails the check. An empty `inner` passes.
RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description,
               std::vector<RPCArg> inner, RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS ||
                   type == Type::OBJ_USER_KEYS);
}

// For arguments that have a single name. One with alternatives fails the check instead of
// returning the joined text; PrimaryName is the choice when alternatives are possible.
std::string RPCArg::GetName() const
{
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

// "a|b" gives "a". Without a '|' the search returns npos, and substr then takes the whole text.
std::string RPCArg::PrimaryName() const { return m_names.substr(0, m_names.find('|')); }

// The fallback holds either a presence or some form of default. Having a default means the
// argument can be left out, so only an explicit REQUIRED gives false.
bool RPCArg::MayBeOmitted() const
{
    const auto* presence{std::get_if<Presence>(&m_fallback)};
    return presence == nullptr || *presence != Presence::REQUIRED;
}

RPCResult::RPCResult(std::string cond, Type type, std::string key_name, bool optional,
                     std::string description, std::vector<RPCResult> inner, RPCResultOptions opts,
                     bool conditional)
    : m_type{type}, m_key_name{std::move(key_name)}, m_inner{std::move(inner)}, m_optional{optional},
      m_opts{std::move(opts)}, m_description{std::move(description)}, m_cond{std::move(cond)}
{
    // Tests the member and not the parameter, whose text has been moved away by now.
    if (conditional) CHECK_NONFATAL(!m_cond.empty());
    CheckInnerDoc();
}

// Copies a result with other options. The nesting is taken unchanged from an object that was
// checked when it was built, so it is not checked again.
RPCResult::RPCResult(const RPCResult& other, RPCResultOptions opts)
    : m_type{other.m_type}, m_key_name{other.m_key_name}, m_inner{other.m_inner},
      m_optional{other.m_optional}, m_opts{std::move(opts)},
      m_description{other.m_description}, m_cond{other.m_cond}
{}

void RPCResult::CheckInnerDoc() const
{
    // An object documents an empty object when it lists no keys.
    if (m_type == Type::OBJ) return;
    const bool inner_needed{m_type == Type::ARR || m_type == Type::OBJ_DYNAMIC || m_type == Type::ARR_TUPLE};
    // The comparison covers both mistakes at once. An array with no inner description gives true
    // != true and fails; a number with one gives false != false and fails too.
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

// An empty optional means that the JSON kind alone cannot settle whether the value fits; it does
// not mean an error.
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::STR_HEX:
    case Type::STR:
        return UniValue::JSTR;
    case Type::NUM:
        return UniValue::JNUM;
    case Type::AMOUNT:
    case Type::RANGE:
        // A number or a string, a number or an array: the parsers decide.
        return std::nullopt;
    case Type::BOOL:
        return UniValue::JBOOL;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return UniValue::JOBJ;
    case Type::ARR:
        return UniValue::JARR;
    }
    // The switch has no default label, so a value outside the listed kinds ends here. A new kind
    // needs its own case.
    UNREACHABLE_NONFATAL();
}

// The same mapping for results. It differs for amounts: a result is expected to be a number, while
// an amount argument may also be a string.
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type)
{
    using Type = RPCResult::Type;
    switch (type) {
    case Type::ANY:
        return std::nullopt;
    case Type::JSON_NULL:
        return UniValue::JNULL;
    case Type::STR:
    case Type::STR_HEX:
        return UniValue::JSTR;
    case Type::OBJ:
    case Type::OBJ_DYNAMIC:
        return UniValue::JOBJ;
    case Type::ARR:
    case Type::ARR_TUPLE:
        return UniValue::JARR;
    case Type::NUM:
    case Type::AMOUNT:
    case Type::NUM_TIMESTAMP:
        return UniValue::JNUM;
    case Type::BOOL:
        return UniValue::JBOOL;
    }
    UNREACHABLE_NONFATAL();
}

// The declaration sits behind a shared pointer to const, so holders of that pointer share one
// unchanging copy. The check comes last because it reads the finished `m_decl`.
RPCMethod::RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                     RPCExamples examples, RPCMethodImpl fun)
    : m_name{std::move(name)}, m_fun{std::move(fun)}, m_decl{std::make_shared<const Declaration>(
                                                          Declaration{.description = std::move(description),
                                                                      .args = std::move(args),
                                                                      .results = std::move(results),
                                                                      .examples = std::move(examples)})}
{
    CheckDeclaration();
}

// Makes a declaration with an empty implementation. It delegates to the full constructor, so the
// same checks apply.
RPCMethod::RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                     RPCExamples examples)
    : RPCMethod{std::move(name),    std::move(description), std::move(args),
                std::move(results), std::move(examples),    RPCMethodImpl{}}
{}

namespace {
//! Where a parameter name was met while a declaration is checked.
enum ParamFlags : int {
    // The values are separate bits because one name can be met in two roles: a top-level argument
    // that is also a named member ends up with 1 | 2 = 3.
    POSITIONAL = 1, //!< a top-level argument
    NAMED = 2,      //!< a member of a named-parameters object, also positional
    NAMED_ONLY = 4, //!< a member of a named-parameters object only
};

//! A top-level default must fit the argument's kind; null fits every kind.
void CheckDefaultType(const RPCArg::Type type, const UniValue& default_value)
{
    switch (default_value.kind()) {
    case UniValue::JNULL:
        return;
    case UniValue::JOBJ:
        // Of the object kinds, just plain OBJ may have an object as its default; for named
        // parameters or user-defined keys this fails.
        CHECK_NONFATAL(type == RPCArg::Type::OBJ);
        return;
    case UniValue::JARR:
        CHECK_NONFATAL(type == RPCArg::Type::ARR);
        return;
    case UniValue::JSTR:
        // An amount is accepted here and among the numbers below, since it may be written either
        // way.
        CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX ||
                       type == RPCArg::Type::AMOUNT);
        return;
    case UniValue::JNUM:
        CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT ||
                       type == RPCArg::Type::RANGE);
        return;
    case UniValue::JBOOL:
        CHECK_NONFATAL(type == RPCArg::Type::BOOL);
        return;
    }
    UNREACHABLE_NONFATAL();
}
} // namespace

void RPCMethod::CheckDeclaration() const
{
    // A command has a handful of names: a flat list searched linearly is
    // cheaper than a tree, and this runs on every call.
    std::vector<std::pair<std::string_view, int>> param_names;
    // Finds the flags of a name, adding it with 0 when it is new. The reference points into the
    // vector, and adding another name may move the storage, so it must not be used after the next
    // call.
    const auto flags_of{[&](std::string_view name) -> int& {
        for (auto& [known, flags] : param_names) {
            if (known == name) return flags;
        }
        return param_names.emplace_back(name, 0).second;
    }};
    for (const RPCArg& arg : m_decl->args) {
        for (const std::string_view name : SplitText<std::string_view>(arg.m_names, "|")) {
            int& param_type{flags_of(name)};
            // A name may occur once among the top-level arguments, alternatives included, and may
            // not be one already declared as named-only.
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string_view inner_name : SplitText<std::string_view>(inner.m_names, "|")) {
                    int& param_type{flags_of(inner_name)};
                    // A member may share its name with a top-level argument when it is marked
                    // `also_positional`. With top-level x at 1, such a member x raises it to 3; a
                    // second member x then fails on the NAMED test. The order does not matter, as
                    // a later top-level x is accepted too.
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        // Other fallbacks carry no typed value to compare. Defaults of members inside an object
        // are not looked at.
        if (const auto* default_value{std::get_if<RPCArg::Default>(&arg.m_fallback)}) {
            CheckDefaultType(arg.m_type, *default_value);
        }
    }
}

namespace {
bool IsStringKind(RPCArg::Type type) { return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX; }

// The four columns are positional: command, argument position, name, and whether the kind is a
// string. A reader of the table depends on this order.
UniValue ConversionRow(const std::string& method, size_t position, std::string name, bool is_string)
{
    UniValue row{UniValue::JARR};
    row.reserve_values(4);
    row.append(method);
    row.append(position);
    row.append(std::move(name));
    row.append(is_string);
    return row;
}
} // namespace

// Lists a row for each accepted name, so an argument "a|b" at position 1 gives two rows that
// differ only in the name.
UniValue RPCMethod::ListArgConversions() const
{
    UniValue rows{UniValue::JARR};
    for (size_t i = 0; i < m_decl->args.size(); ++i) {
        const RPCArg& arg{m_decl->args[i]};
        for (std::string& name : SplitText(arg.m_names, "|")) {
            rows.append(ConversionRow(m_name, i, std::move(name), IsStringKind(arg.m_type)));
            if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
            // Members of an options object carry the object's position.
            for (const RPCArg& inner : arg.m_inner) {
                for (std::string& inner_name : SplitText(inner.m_names, "|")) {
                    // The position is the object's, but the string flag is the member's own, since
                    // members of one object can be of different kinds.
                    rows.append(ConversionRow(m_name, i, std::move(inner_name), IsStringKind(inner.m_type)));
                }
            }
        }
    }
    return rows;
}

// Names are returned unsplit, with alternatives still joined by '|'. The flag is true for members
// of an options object, which come before the object itself: a, then options with b and c, gives
// a, b, c, options.
std::vector<std::pair<std::string, bool>> RPCMethod::ListArgNames() const
{
    std::vector<std::pair<std::string, bool>> names;
    for (const RPCArg& arg : m_decl->args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner)
                names.emplace_back(inner.m_names, true);
        }
        names.emplace_back(arg.m_names, false);
    }
    return names;
}

// Looks for an exact name and returns its position. GetName refuses joined names, so the arguments
// up to the match must each have a single name. An unknown key fails the check below and does not
// yield an index past the end.
size_t RPCMethod::GetParamIndex(std::string_view key) const
{
    const auto it{std::find_if(m_decl->args.begin(), m_decl->args.end(),
                               [&](const RPCArg& arg) { return arg.GetName() == key; })};
    // The text of this internal check is fixed: it names the arguments m_args.
    CheckNonFatal(it != m_decl->args.end(), std::source_location::current(), "it != m_args.end()");
    return static_cast<size_t>(std::distance(m_decl->args.begin(), it));
}
