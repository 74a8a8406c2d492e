#include <common/rpc/paramconversion.h>

#include <optional>
#include <stdexcept>

namespace {

//! The reader of the JSON library: one value, blanks around it allowed.
std::optional<UniValue> ParseOneValue(std::string_view text)
{
    UniValue value;
    if (!value.parse_json(text)) return std::nullopt;
    return value;
}

} // namespace

const ParamConversionRule* FindConversionRuleByIndex(std::string_view method, int index)
{
    for (const auto& rule : g_param_conversion_rules) {
        if (rule.m_method.size() == method.size() && rule.m_method == method && rule.m_index == index) return &rule;
    }
    return nullptr;
}

const ParamConversionRule* FindConversionRuleByName(std::string_view method, std::string_view name)
{
    for (const auto& rule : g_param_conversion_rules) {
        if (rule.m_method.size() == method.size() && rule.m_method == method && rule.m_name.size() == name.size() &&
            rule.m_name == name) {
            return &rule;
        }
    }
    return nullptr;
}

UniValue ConvertParamValue(std::string_view text, const ParamConversionRule* rule)
{
    if (rule == nullptr || rule->m_format == ParamValueFormat::TEXT) return UniValue{std::string{text}};
    if (auto parsed{ParseOneValue(text)}) return std::move(*parsed);
    if (rule->m_format == ParamValueFormat::JSON_OR_TEXT) return UniValue{std::string{text}};
    throw std::runtime_error("Error parsing JSON: " + std::string{text});
}

UniValue ConvertPositionalParams(const std::string& method, const std::vector<std::string>& words)
{
    UniValue params{UniValue::JARR};
    for (const auto& word : words) {
        const int position{static_cast<int>(params.size())};
        params.append(ConvertParamValue(word, FindConversionRuleByIndex(method, position)));
    }
    return params;
}

UniValue ConvertNamedParams(const std::string& method, const std::vector<std::string>& words)
{
    UniValue named{UniValue::JOBJ};
    UniValue positional{UniValue::JARR};
    for (const auto& word : words) {
        const int position{static_cast<int>(positional.size())};
        const size_t eq{word.find('=')};
        if (eq == std::string::npos) {
            positional.append(ConvertParamValue(word, FindConversionRuleByIndex(method, position)));
            continue;
        }
        const std::string name{word.substr(0, eq)};
        const std::string value{word.substr(eq + 1)};
        if (const auto* by_name{FindConversionRuleByName(method, name)}) {
            named.set_member(name, ConvertParamValue(value, by_name));
            continue;
        }
        // A word whose name is no parameter may still be a positional value
        // that happens to hold an equals sign: a JSON object with such a
        // string, or a message or passphrase.
        const auto* at_position{FindConversionRuleByIndex(method, position)};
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
