#include <common/rpc/paramconversion.h>

#include <common/script/quoted_input.h>

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>

namespace {

//! The reader of the JSON library: one value, blanks around it allowed.
std::optional<UniValue> ParseOneValue(std::string_view text)
{
    std::optional<UniValue> value{std::in_place};
    if (!value->parse_json(text)) return std::nullopt;
    return value;
}

} // namespace

namespace {

//! The rows of one method. They are adjacent in the table, so the first
//! match within them is the first match in the whole table.
std::span<const ParamConversionRule> MethodRules(std::string_view method)
{
    const auto& rules{g_param_conversion_rules};
    const auto same{[&](const ParamConversionRule& rule) {
        return rule.m_method.size() == method.size() && rule.m_method == method;
    }};
    const auto first{std::find_if(rules.begin(), rules.end(), same)};
    const auto last{std::find_if_not(first, rules.end(), same)};
    return {first, last};
}

const ParamConversionRule* RuleAtIndex(std::span<const ParamConversionRule> rules, int index)
{
    for (const auto& rule : rules) {
        if (rule.m_index == index) return &rule;
    }
    return nullptr;
}

const ParamConversionRule* RuleWithName(std::span<const ParamConversionRule> rules, std::string_view name)
{
    for (const auto& rule : rules) {
        if (rule.m_name.size() == name.size() && rule.m_name == name) return &rule;
    }
    return nullptr;
}

} // namespace

const ParamConversionRule* FindConversionRuleByIndex(std::string_view method, int index)
{
    return RuleAtIndex(MethodRules(method), index);
}

const ParamConversionRule* FindConversionRuleByName(std::string_view method, std::string_view name)
{
    return RuleWithName(MethodRules(method), name);
}

UniValue ConvertParamValue(std::string_view text, const ParamConversionRule* rule)
{
    if (rule == nullptr || rule->m_format == ParamValueFormat::TEXT) return UniValue{std::string{text}};
    if (auto parsed{ParseOneValue(text)}) return std::move(*parsed);
    if (rule->m_format == ParamValueFormat::JSON_OR_TEXT) return UniValue{std::string{text}};
    // A word in the wrong place may be a private key (a key where a list of
    // keys belongs, say), and the client's errors reach screens and logs.
    throw std::runtime_error("Error parsing JSON: " + QuoteInput(text, InputQuotes::Bare));
}

UniValue ConvertPositionalParams(const std::string& method, const std::vector<std::string>& words)
{
    const auto rules{MethodRules(method)};
    UniValue params{UniValue::JARR};
    params.reserve_values(words.size());
    for (const auto& word : words) {
        const int position{static_cast<int>(params.size())};
        params.append(ConvertParamValue(word, RuleAtIndex(rules, position)));
    }
    return params;
}

UniValue ConvertNamedParams(const std::string& method, const std::vector<std::string>& words)
{
    const auto rules{MethodRules(method)};
    UniValue named{UniValue::JOBJ};
    UniValue positional{UniValue::JARR};
    for (const auto& word : words) {
        const int position{static_cast<int>(positional.size())};
        const size_t eq{word.find('=')};
        if (eq == std::string::npos) {
            positional.append(ConvertParamValue(word, RuleAtIndex(rules, position)));
            continue;
        }
        const std::string name{word.substr(0, eq)};
        const std::string value{word.substr(eq + 1)};
        if (const auto* by_name{RuleWithName(rules, name)}) {
            named.set_member(name, ConvertParamValue(value, by_name));
            continue;
        }
        // A word whose name is no parameter may still be a positional value
        // that happens to hold an equals sign: a JSON object with such a
        // string, or a message or passphrase.
        const auto* at_position{RuleAtIndex(rules, position)};
        if (at_position != nullptr && at_position->m_format == ParamValueFormat::JSON) {
            if (auto parsed{ParseOneValue(word)}) {
                positional.append(std::move(*parsed));
                continue;
            }
        } else if (at_position != nullptr && at_position->m_format == ParamValueFormat::TEXT) {
            positional.append(UniValue{word});
            continue;
        }
        named.set_member(name, UniValue{value});
    }
    // Appended without looking for an explicit "args" member: the server
    // decides what two of them mean.
    if (!positional.empty()) named.append_pair("args", std::move(positional));
    return named;
}
