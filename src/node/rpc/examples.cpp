#include <node/rpc/examples.h>

#include <node/rpc/util.h>

#include <consensus/script/solver.h>
#include <util/strings/string.h>

namespace {
// The endpoint of the curl examples is fixed text: it does not follow the
// selected network or the port options. Constant-initialised, because the
// server's own commands render their examples during static initialisation.
constexpr char CURL_PREFIX[]{
    "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", "
    "\"method\": \""};
constexpr char CURL_SUFFIX[]{"}' -H 'content-type: application/json' http://127.0.0.1:8332/\n"};

//! The word as a POSIX shell reads it back: in apostrophes, with each
//! apostrophe inside written as '\''.
std::string ShellQuote(std::string word)
{
    ReplaceAllInPlace(word, "'", "'\\''");
    return "'" + word + "'";
}
} // namespace

std::string RPCExamples::ToHelpText() const
{
    if (m_examples.empty()) return {};
    return "\nExamples:\n" + m_examples;
}

std::string HelpExampleCommandLine(const std::string& method, const std::string& args)
{
    return "> zarnock-cli " + method + " " + args + "\n";
}

std::string HelpExampleCommandLineNamed(const std::string& method, const RPCNamedArgs& args)
{
    std::string line{"> zarnock-cli -named " + method};
    for (const auto& [name, value] : args) {
        std::string value_text{value.is_string() ? value.get_str() : value.to_json()};
        if (value_text.find_first_of(" \"'") != std::string::npos)
            value_text = ShellQuote(std::move(value_text));
        line += " " + name + "=" + value_text;
    }
    return line + "\n";
}

std::string HelpExampleJsonRpc(const std::string& method, const std::string& args)
{
    return CURL_PREFIX + method + "\", \"params\": [" + args + "]" + CURL_SUFFIX;
}

std::string HelpExampleJsonRpcNamed(const std::string& method, const RPCNamedArgs& args)
{
    UniValue params{UniValue::JOBJ};
    for (const auto& [name, value] : args)
        params.set_member(name, value);
    return CURL_PREFIX + method + "\", \"params\": " + params.to_json() + CURL_SUFFIX;
}

std::string JoinScriptTypeNames()
{
    std::string names;
    for (int type = static_cast<int>(OutputScriptType::NONSTANDARD);
         type <= static_cast<int>(OutputScriptType::WITNESS_UNKNOWN); ++type) {
        if (!names.empty()) names += ", ";
        names += OutputScriptTypeName(static_cast<OutputScriptType>(type));
    }
    return names;
}
