/*
 * Maps a request's keys onto the positions of a command's parameters. The request is first indexed
 * by key; a walk over the expected names then takes matches out of that index, so whatever is left
 * at the end is unknown. Leading values given under "args" are merged in last, once the named part
 * is laid out.
 */
#include <node/rpc/named_params.h>

#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <util/strings/string.h>

#include <optional>
#include <string_view>
#include <unordered_map>

namespace {
[[noreturn]] void ThrowInvalidParameter(const std::string& message)
{
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, message);
}
} // namespace

JSONRPCRequest TransformNamedParameters(const JSONRPCRequest& in, const RPCArgNames& arg_names)
{
    const UniValue::EntryList<std::string> keys{in.params.member_names()};
    const UniValue::EntryList<UniValue> values{in.params.element_values()};
    // Holds views and pointers into keys and values, so those two must outlive it and stay
    // unchanged.
    std::unordered_map<std::string_view, const UniValue*> given;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!given.emplace(keys[i], &values[i]).second) {
            ThrowInvalidParameter("Parameter " + QuoteWord(keys[i], InputQuotes::Bare) +
                                  " specified multiple times");
        }
    }

    UniValue positional{UniValue::JARR};
    UniValue options{UniValue::JOBJ};
    // hole counts skipped parameters whose nulls are not written yet, so trailing gaps add
    // nothing. With names a, b, c and just c given, it reaches 2, two nulls go in and c lands at
    // index 2.
    int hole{0};
    int initial_hole_size{0};
    const std::string* initial_param{nullptr};
    for (const auto& [pattern, named_only] : arg_names) {
        auto match{given.end()};
        for (const std::string_view name : SplitText<std::string_view>(pattern, "|")) {
            match = given.find(name);
            if (match != given.end()) break;
        }
        const bool found{match != given.end()};

        if (named_only) {
            if (found) {
                const std::string key{match->first};
                size_t index;
                if (options.find_key_index(key, index)) {
                    ThrowInvalidParameter("Parameter " + key + " specified multiple times");
                }
                options.append_pair(key, *match->second);
                given.erase(match);
            }
            continue;
        }

        if (!options.empty() || found) {
            for (; hole > 0; --hole)
                positional.append(UniValue{});
            if (!initial_param) initial_param = &pattern;
        } else {
            ++hole;
            if (positional.empty()) initial_hole_size = hole;
        }
        if (found) {
            if (!options.empty()) {
                ThrowInvalidParameter("Parameter " + std::string{match->first} +
                                      " conflicts with parameter " + options.member_names().front());
            }
            positional.append(*match->second);
            given.erase(match);
        }
        if (!options.empty()) {
            positional.append(std::move(options));
            options = UniValue{UniValue::JOBJ};
        }
    }

    if (const auto args{given.find("args")}; args != given.end()) {
        const UniValue& leading{*args->second};
        given.erase(args);
        if (leading.is_array()) {
            // In that example initial_hole_size is 2: an args array of two values fits before c,
            // one of three would cover c and is refused.
            if (initial_hole_size < static_cast<int>(leading.size()) && initial_param) {
                ThrowInvalidParameter("Parameter " + *initial_param +
                                      " specified twice both as positional and named argument");
            }
            UniValue named_part{std::move(positional)};
            positional = leading;
            const UniValue::EntryList<UniValue> named_values{named_part.element_values()};
            // The leading values replace the nulls at the front; the named part goes on from index
            // leading.size().
            for (size_t i = leading.size(); i < named_values.size(); ++i)
                positional.append(named_values[i]);
        }
    }

    // A second alias of a parameter already matched also ends up here, as the walk takes out just
    // the first one.
    if (!given.empty()) {
        for (const std::string& key : keys) {
            if (given.contains(key))
                ThrowInvalidParameter("Unknown named parameter " + QuoteWord(key, InputQuotes::Bare));
        }
    }

    JSONRPCRequest out{in};
    out.params = std::move(positional);
    return out;
}
