/*
 * Turns the declarations of RPC arguments and results into JSON Schema objects by walking them
 * recursively. For an argument the steps run in a fixed order: its kind writes the type keys, a
 * type text of the help may replace or extend them, and the fallback comes last, because the
 * earlier steps can overwrite the whole object. Members and elements re-enter the same functions,
 * and element alternatives are reduced to distinct ones by their JSON text. Results take a
 * recursion of their own, steered by no flags from the caller.
 */
#include <node/rpc/schema.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace {
// Matches whole bytes only: "" and "0aFF" pass, "abc" fails because its last digit has no partner.
const std::string HEX_PATTERN{"^([0-9a-fA-F]{2})*$"};

UniValue TypeSchema(const std::string& type)
{
    UniValue schema{UniValue::JOBJ};
    schema.set_member("type", type);
    return schema;
}

UniValue Alternatives(const std::string& key, UniValue choices)
{
    UniValue schema{UniValue::JOBJ};
    schema.set_member(key, std::move(choices));
    return schema;
}

UniValue List(std::initializer_list<UniValue> values)
{
    UniValue list{UniValue::JARR};
    // Elements of an initializer_list are const, so each value is copied here, even one the caller
    // moved into the list.
    for (const UniValue& value : values)
        list.append(value);
    return list;
}

UniValue NumberOrString()
{
    return Alternatives("oneOf", List({TypeSchema("number"), TypeSchema("string")}));
}

UniValue NumberOrPair()
{
    UniValue pair{TypeSchema("array")};
    // An array under "items" describes elements by position and does not demand that they exist,
    // so the length is bounded separately: [0, 1000] passes, [5] fails at "minItems", and [1, 2,
    // 3] fails at "additionalItems" and "maxItems".
    pair.set_member("items", List({TypeSchema("number"), TypeSchema("number")}));
    pair.set_member("additionalItems", false);
    pair.set_member("minItems", 2);
    pair.set_member("maxItems", 2);
    return Alternatives("oneOf", List({TypeSchema("number"), std::move(pair)}));
}

//! The distinct schemas of `schemas` in first-seen order: the single one
//! when only one remains, else the alternatives under `key`.
UniValue DistinctAlternatives(const std::vector<UniValue>& schemas, const std::string& key)
{
    // Duplicates have to go before "oneOf" is written: it accepts a value that matches exactly one
    // branch, so two equal branches would reject the very values they describe. Number, string,
    // number becomes the alternatives number and string; number, number becomes the plain number
    // schema. Both callers handle an empty list themselves, so at least one schema arrives here.
    UniValue distinct{UniValue::JARR};
    std::unordered_set<std::string> seen;
    for (const UniValue& schema : schemas)
        AppendUniqueSchema(distinct, seen, schema);
    if (distinct.size() == 1) return distinct[0];
    return Alternatives(key, std::move(distinct));
}

//! "properties", "additionalProperties": false and, when any member is
//! required, "required", of the members of an object argument.
void AddArgProperties(UniValue& schema, const std::vector<RPCArg>& members, bool show_hidden, bool use_any_of)
{
    UniValue properties{UniValue::JOBJ};
    UniValue required{UniValue::JARR};
    for (const RPCArg& member : members) {
        if (member.m_opts.hidden && !show_hidden) continue;
        UniValue property{OpenRPCArgSchema(member, show_hidden, use_any_of)};
        // Set after the member's schema is built, so the member's own text replaces a description
        // that AddTypeKeys took from the inner value of an OBJ_USER_KEYS argument; without text of
        // its own the member keeps that one.
        if (!member.m_description.empty()) property.set_member("description", member.m_description);
        if (member.m_opts.placeholder) property.set_member("x-zarnock-placeholder", true);
        if (member.m_opts.also_positional) property.set_member("x-zarnock-also-positional", true);
        // Only the primary name is described; aliases are not shown.
        const std::string name{member.PrimaryName()};
        properties.set_member(name, std::move(property));
        if (!member.MayBeOmitted()) required.append(name);
    }
    schema.set_member("properties", std::move(properties));
    schema.set_member("additionalProperties", false);
    if (!required.empty()) schema.set_member("required", std::move(required));
}

void AddTypeKeys(UniValue& schema, const RPCArg& arg, bool show_hidden, bool use_any_of)
{
    using Type = RPCArg::Type;
    // Runs on the still empty object that OpenRPCArgSchema made: the AMOUNT and RANGE cases assign
    // a whole new schema and would discard keys set before.
    switch (arg.m_type) {
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
        schema.set_member("type", "object");
        AddArgProperties(schema, arg.m_inner, show_hidden, use_any_of);
        return;
    case Type::ARR:
        schema.set_member("type", "array");
        schema.set_member("items", OpenRPCArgListSchema(arg.m_inner, show_hidden, use_any_of));
        return;
    case Type::STR:
        schema.set_member("type", "string");
        return;
    case Type::NUM:
        schema.set_member("type", "number");
        return;
    case Type::BOOL:
        schema.set_member("type", "boolean");
        return;
    case Type::OBJ_USER_KEYS:
        schema.set_member("type", "object");
        // The caller picks the keys, so no names are listed; the first inner declaration describes
        // the value under each key. Without one, any value is accepted.
        if (arg.m_inner.empty()) {
            schema.set_member("additionalProperties", true);
            return;
        }
        schema.set_member("additionalProperties",
                          OpenRPCArgSchema(arg.m_inner.front(), show_hidden, use_any_of));
        if (!arg.m_inner.front().m_description.empty()) {
            schema.set_member("description", arg.m_inner.front().m_description);
        }
        return;
    case Type::AMOUNT:
        schema = NumberOrString();
        return;
    case Type::STR_HEX:
        schema.set_member("type", "string");
        schema.set_member("pattern", HEX_PATTERN);
        return;
    case Type::RANGE:
        schema = NumberOrPair();
        return;
    }
    // A kind outside the enumeration adds no type keys.
}

void ApplyFallback(UniValue& schema, const RPCArg& arg)
{
    if (const auto* hint{std::get_if<RPCArg::DefaultText>(&arg.m_fallback)}) {
        schema.set_member("x-zarnock-default-hint", *hint);
    } else if (const auto* default_value{std::get_if<RPCArg::Default>(&arg.m_fallback)}) {
        schema.set_member("default", *default_value);
    }
}
} // namespace

void AppendUniqueSchema(UniValue& array, std::unordered_set<std::string>& seen, UniValue schema)
{
    // The text is taken before the schema is moved away. Since keys keep their order in it,
    // objects with the same keys set in a different order count as different.
    if (seen.insert(schema.to_json()).second) array.append(std::move(schema));
}

void ApplyOpenRPCTypeOverride(UniValue& schema, const RPCArg& arg)
{
    const std::vector<std::string>& type_text{arg.m_opts.type_text};
    if (type_text.size() != 2 || type_text[1].empty()) return;
    static constexpr std::array<std::string_view, 2> INTEGER_OR_STRING{"integer / string",
                                                                       "string or numeric"};
    // The match is exact: "integer/string" without the spaces would end up under the extension key
    // instead.
    if (std::find(INTEGER_OR_STRING.begin(), INTEGER_OR_STRING.end(), type_text[1]) !=
        INTEGER_OR_STRING.end()) {
        // Assigning drops whatever keys the argument's kind has set, such as a "pattern".
        schema = Alternatives("oneOf", List({TypeSchema("integer"), TypeSchema("string")}));
        return;
    }
    schema.set_member("x-zarnock-type-override", type_text[1]);
}

UniValue OpenRPCArgSchema(const RPCArg& arg, bool show_hidden, bool use_any_of)
{
    UniValue schema{UniValue::JOBJ};
    if (!arg.m_opts.skip_type_check) {
        AddTypeKeys(schema, arg, show_hidden, use_any_of);
        ApplyOpenRPCTypeOverride(schema, arg);
    } else {
        // With the check skipped, the override goes first and the declared kind is used only if
        // that wrote nothing, and only for ARR, which becomes array or object. For other kinds the
        // schema stays empty at this point and accepts any value.
        ApplyOpenRPCTypeOverride(schema, arg);
        if (schema.empty() && arg.m_type == RPCArg::Type::ARR) {
            UniValue array{TypeSchema("array")};
            // "anyOf" is forced from here down whatever the caller passed, so an element may match
            // several alternatives at once.
            array.set_member("items", OpenRPCArgListSchema(arg.m_inner, show_hidden, /*use_any_of=*/true));
            schema = Alternatives("oneOf", List({std::move(array), TypeSchema("object")}));
        }
    }
    ApplyFallback(schema, arg);
    return schema;
}

UniValue OpenRPCArgListSchema(const std::vector<RPCArg>& args, bool show_hidden, bool use_any_of)
{
    if (args.empty()) return UniValue{UniValue::JOBJ};
    if (args.size() == 1) return OpenRPCArgSchema(args.front(), show_hidden, use_any_of);
    std::vector<UniValue> schemas;
    schemas.reserve(args.size());
    for (const RPCArg& arg : args)
        schemas.push_back(OpenRPCArgSchema(arg, show_hidden, use_any_of));
    return DistinctAlternatives(schemas, use_any_of ? "anyOf" : "oneOf");
}

UniValue OpenRPCResultSchema(const RPCResult& result)
{
    using Type = RPCResult::Type;
    if (result.m_opts.skip_type_check) {
        // The copy has the flag cleared, so the call on it takes the normal path below; with the
        // flag still set the recursion would not end. Inner nodes keep their own flags.
        RPCResultOptions checked{result.m_opts};
        checked.skip_type_check = false;
        const RPCResult copy{result, std::move(checked)};
        if (result.m_type == Type::OBJ) {
            UniValue schema{OpenRPCResultSchema(copy)};
            // A named object may also be given as the literal false, which is what {"const":
            // false} matches; a nameless one gets the object schema alone.
            if (result.m_key_name.empty()) return schema;
            UniValue never{UniValue::JOBJ};
            never.set_member("const", false);
            return Alternatives("oneOf", List({std::move(schema), std::move(never)}));
        }
        if (result.m_type == Type::ARR) return OpenRPCResultSchema(copy);
        return UniValue{UniValue::JOBJ};
    }

    std::vector<UniValue> inner;
    inner.reserve(result.m_inner.size());
    // Fills `inner` only when called, which the ARR and ARR_TUPLE cases do; the other kinds do not
    // pay for this pass.
    const auto inner_schemas{[&] {
        for (const RPCResult& node : result.m_inner)
            inner.push_back(OpenRPCResultSchema(node));
    }};

    UniValue schema{UniValue::JOBJ};
    switch (result.m_type) {
    case Type::OBJ: {
        schema.set_member("type", "object");
        UniValue properties{UniValue::JOBJ};
        UniValue required{UniValue::JARR};
        for (const RPCResult& member : result.m_inner) {
            // A property needs a name, so a nameless member is passed over and appears in neither
            // list.
            if (member.m_key_name.empty()) continue;
            UniValue property{OpenRPCResultSchema(member)};
            if (!member.m_description.empty()) property.set_member("description", member.m_description);
            properties.set_member(member.m_key_name, std::move(property));
            if (!member.m_optional) required.append(member.m_key_name);
        }
        schema.set_member("properties", std::move(properties));
        schema.set_member("additionalProperties", false);
        if (!required.empty()) schema.set_member("required", std::move(required));
        return schema;
    }
    case Type::ARR:
        schema.set_member("type", "array");
        inner_schemas();
        schema.set_member("items",
                          inner.empty() ? UniValue{UniValue::JOBJ} : DistinctAlternatives(inner, "oneOf"));
        return schema;
    case Type::STR:
        return TypeSchema("string");
    case Type::NUM:
        return TypeSchema("number");
    case Type::BOOL:
        return TypeSchema("boolean");
    case Type::JSON_NULL:
        return TypeSchema("null");
    case Type::ANY:
        return schema;
    case Type::AMOUNT:
        // A result amount is described as a number only, while an AMOUNT argument also takes a
        // string.
        schema = TypeSchema("number");
        schema.set_member("x-zarnock-unit", "amount");
        return schema;
    case Type::STR_HEX:
        schema = TypeSchema("string");
        schema.set_member("pattern", HEX_PATTERN);
        return schema;
    case Type::OBJ_DYNAMIC:
        schema.set_member("type", "object");
        schema.set_member("additionalProperties", result.m_inner.empty()
                                                      ? UniValue{UniValue::JOBJ}
                                                      : OpenRPCResultSchema(result.m_inner.front()));
        return schema;
    case Type::ARR_TUPLE: {
        schema.set_member("type", "array");
        inner_schemas();
        // Position counts here, so equal schemas are kept: two NUM elements give "items" with two
        // number schemas and both length limits 2.
        UniValue items{UniValue::JARR};
        for (UniValue& element : inner)
            items.append(std::move(element));
        schema.set_member("items", std::move(items));
        schema.set_member("additionalItems", false);
        schema.set_member("minItems", result.m_inner.size());
        schema.set_member("maxItems", result.m_inner.size());
        return schema;
    }
    case Type::NUM_TIMESTAMP:
        schema = TypeSchema("number");
        schema.set_member("x-zarnock-unit", "unix-time");
        return schema;
    }
    UNREACHABLE_NONFATAL();
}
