// The client's parameter conversion on any words, for a method of the table
// or any other name: the positional form has one element per word, words at
// positions without a row stay the same strings, the named form never holds
// more members than words plus one, and, for a method of the list of every
// method's parameter names, no member but a parameter's name and "args";
// the only failures are a JSON word that does not parse, the refusals of
// a -named word, of a passphrase named at another place, and of a private
// key at a place that takes none (which shows nothing of the word). The
// ASCII reading the checks judge a word by (AsciiForms) is never more than
// twice as long as the word (a character of three bytes may read as four
// letters: "ⅷ" as "viii"), and a word of ASCII alone is its own reading.
//
// Input: the method on the first line (a number picks a row of the table),
// then one word per line.
#include <test/fuzz/util/fuzz.h>

#include <common/rpc/methodparams.h>
#include <common/rpc/paramconversion.h>
#include <util/strings/ascii_forms.h>
#include <util/strings/parse_integral.h>

#include <algorithm>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string PickMethod(const std::string& line)
{
    if (const auto index{ParseIntegral<unsigned>(line, 10)}) {
        return std::string{g_param_conversion_rules[*index % g_param_conversion_rules.size()].m_method};
    }
    return line;
}

bool IsConversionError(const std::runtime_error& e)
{
    return std::string_view{e.what()}.starts_with("Error parsing JSON: ");
}

//! The refusal of a -named word whose parameter name is a slip of one of
//! the method's names, a word for a secret, or any other name=value word at
//! a text place: naming the name typed, or,
//! where the word may hold a secret, nothing of the word but its place.
bool IsSlipRefusal(const std::runtime_error& e, const std::string& method)
{
    const std::string_view text{e.what()};
    // The error's text ends at a NUL: a method's name holding one cuts it
    // right after the name's part before it.
    if (const size_t nul{method.find('\0')}; nul != std::string::npos) {
        return text == "A word of " + method.substr(0, nul) ||
               (text.starts_with("A word at the place of the parameter \"") &&
                text.ends_with("\" of " + method.substr(0, nul)));
    }
    const std::string hidden{" holds \"=\", and what comes before it is like the parameter name \""};
    const std::string key{" holds \"=\", and what comes before it names a key or a seed, which "};
    const std::string no_such{" holds \"=\", and what comes before it names no parameter of " + method};
    if (text.starts_with("A word at the place of the parameter \"")) {
        return (text.find("\" of " + method + hidden) != std::string_view::npos ||
                text.find("\" of " + method + key) != std::string_view::npos ||
                text.find("\" of " + method + no_such) != std::string_view::npos) &&
               text.find("the word is not shown, and nothing was sent") != std::string_view::npos;
    }
    if (text.starts_with("A word of " + method + hidden) ||
        text.starts_with("A word of " + method + no_such)) {
        return text.find("the word is not shown, and nothing was sent") != std::string_view::npos;
    }
    return text.starts_with("\"") &&
           text.find("\" is not a parameter of " + method + " (did you mean \"") != std::string_view::npos;
}

//! The refusal of a word that reads as a passphrase given by name without
//! "=", at a text place of a method that takes one: nothing of the word.
bool IsNamedPassphraseRefusal(const std::runtime_error& e, const std::string& method)
{
    const std::string_view text{e.what()};
    if (method.find('\0') != std::string::npos) return false;
    return text.starts_with("A word at the place of the parameter \"") &&
           text.find("\" of " + method + " reads as a passphrase given by name") != std::string_view::npos &&
           text.find("the word is not shown, and nothing was sent") != std::string_view::npos;
}

//! The refusal of a private key at a place of the method that takes none:
//! the method and the place named, nothing of the word.
bool IsPrivateKeyRefusal(const std::runtime_error& e, const std::string& method)
{
    const std::string_view text{e.what()};
    // The error's text ends at a NUL of the method's name.
    if (const size_t nul{method.find('\0')}; nul != std::string::npos) {
        return text.starts_with("A word at ") && text.ends_with(" of " + method.substr(0, nul));
    }
    return text.starts_with("A word at ") &&
           text.find(" of " + method +
                     " holds a private key, which that place does not take; the word is not "
                     "shown, and nothing was sent.") != std::string_view::npos;
}

//! Whether every member of the named form is a name the method's node
//! command takes: one of its parameters', or "args". Any name, for a method
//! the list does not know.
bool MembersNameParameters(const std::string& method, const UniValue& named)
{
    const MethodParameters* row{FindMethodParameters(method)};
    if (row == nullptr) return true;
    for (const std::string& name : named.member_names()) {
        if (name != "args" && !HasParameterName(*row, name)) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input{data, size};
    const std::string method{PickMethod(input.Line())};
    std::vector<std::string> words;
    while (!input.Empty() && words.size() < 32)
        words.push_back(input.Line());

    for (const std::string& word : words) {
        const std::string ascii{AsciiForms(word)};
        FUZZ_CHECK(ascii.size() <= 2 * word.size());
        if (std::all_of(word.begin(), word.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            FUZZ_CHECK(ascii == word);
    }

    try {
        const UniValue params{ConvertPositionalParams(method, words)};
        FUZZ_CHECK(params.is_array() && params.size() == words.size());
        for (size_t i{0}; i < words.size(); ++i) {
            const ParamConversionRule* rule{FindConversionRuleByIndex(method, static_cast<int>(i))};
            if (rule == nullptr || rule->m_format == ParamValueFormat::TEXT) {
                FUZZ_CHECK(params[i].is_string() && params[i].get_str() == words[i]);
            }
        }
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(IsConversionError(e) || IsNamedPassphraseRefusal(e, method) ||
                   IsPrivateKeyRefusal(e, method));
    }
    try {
        const UniValue named{ConvertNamedParams(method, words)};
        FUZZ_CHECK(named.is_object() && named.size() <= words.size() + 1);
        FUZZ_CHECK(MembersNameParameters(method, named));
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(IsConversionError(e) || IsSlipRefusal(e, method) || IsNamedPassphraseRefusal(e, method) ||
                   IsPrivateKeyRefusal(e, method));
    }
    // The first word taken whole (a passphrase read from standard input) is
    // the first positional value as it is, never refused or split.
    if (!words.empty()) {
        try {
            const UniValue named{ConvertNamedParams(method, words, 0)};
            FUZZ_CHECK(named.is_object() && named.size() <= words.size() + 1);
            FUZZ_CHECK(MembersNameParameters(method, named));
            // The positional values are the member appended last.
            FUZZ_CHECK(named.size() > 0);
            const UniValue& args{named[named.size() - 1]};
            FUZZ_CHECK(args.is_array() && args.size() > 0);
            const ParamConversionRule* rule{FindConversionRuleByIndex(method, 0)};
            if (rule == nullptr || rule->m_format == ParamValueFormat::TEXT) {
                FUZZ_CHECK(args[0].is_string() && args[0].get_str() == words[0]);
            }
        } catch (const std::runtime_error& e) {
            // Another word than the first may be refused.
            FUZZ_CHECK(IsConversionError(e) || IsSlipRefusal(e, method) ||
                       IsNamedPassphraseRefusal(e, method) || IsPrivateKeyRefusal(e, method));
        }
    }
    return 0;
}
