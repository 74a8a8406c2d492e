/*
 * Checks address and port options as text, looks for repeated listening addresses in parsed
 * connection options, and words the bad-port warning. The option check goes through the two port
 * options first and then the address table, stopping at the first value it reports. The duplicate
 * search and the warning report nothing themselves; they hand their result to the caller.
 */
#include <node/init/hostport_checks.h>

#include <common/options/args.h>
#include <common/texts/messages.h>
#include <node/kernel/ui_interface.h>
#include <util/format/tinyformat.h>
#include <util/strings/parse_integral.h>
#include <util/strings/strencodings.h>

#include <array>
#include <set>
#include <string>

namespace {

struct AddressOption
{
    const char* name;
    //! The value may end with "=" and a qualifier that is not address text.
    bool suffix_allowed;
};

// The size must match the entries: a larger one would leave entries with a null name. The order
// decides which of several bad values is reported.
constexpr std::array<AddressOption, 12> ADDRESS_OPTIONS{{
    {"-i2psam", false},
    {"-onion", false},
    {"-proxy", true},
    {"-bind", true},
    {"-rpcbind", false},
    {"-torcontrol", false},
    {"-whitebind", false},
    {"-zmqpubhashblock", false},
    {"-zmqpubhashtx", false},
    {"-zmqpubrawblock", false},
    {"-zmqpubrawtx", false},
    {"-zmqpubsequence", false},
}};

bool ValidPortOption(const ArgsManager& args, const char* name)
{
    // An unset option passes without its default being looked at.
    if (!args.IsOptionSet(name)) return true;
    const std::string value{args.GetStringOption(name, "")};
    // Whole-text decimal, leading zeros allowed, no sign, not zero.
    const std::optional<uint16_t> port{ParseIntegral<uint16_t>(value, 10)};
    if (port && *port != 0) return true;
    return ReportInitError(InvalidPortOptionErrorMessage(name, value));
}

} // namespace

bool ValidateHostPortOptions(const ArgsManager& args)
{
    for (const char* name : {"-port", "-rpcport"}) {
        if (!ValidPortOption(args, name)) return false;
    }
    for (const AddressOption& option : ADDRESS_OPTIONS) {
        for (const std::string& value : args.GetStringOptionList(option.name)) {
            std::string_view address{value};
            if (option.suffix_allowed) address = address.substr(0, address.rfind('='));
            uint16_t port{0};
            std::string host;
            // Local "unix:" sockets are not offered: such a value fails the
            // split like any other malformed address.
            if (!ParseHostPort(address, port, host)) {
                return ReportInitError(InvalidHostPortErrorMessage(option.name, value));
            }
        }
    }
    return true;
}

std::optional<CService> FindDuplicateBind(const CConnman::Options& options)
{
    std::set<CService> seen;
    // Asking also records the address, so each entry must be tested just once. With white-bind A
    // and binds B, A, the third insert fails and A is returned.
    const auto first_repeat = [&](const CService& service) { return !seen.insert(service).second; };
    for (const auto& whitebind : options.whitebinds) {
        if (first_repeat(whitebind.m_service)) return whitebind.m_service;
    }
    for (const std::vector<CService>* list : {&options.binds, &options.tor_binds}) {
        for (const CService& service : *list) {
            if (first_repeat(service)) return service;
        }
    }
    return std::nullopt;
}

bilingual_str MakeBadPortWarning(const char* option, uint16_t port)
{
    return tinyformat::FormatBilingual(
        TranslatableFormat{
            "%s request to listen on port %u. This port is considered \"bad\" and thus it is "
            "unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details and a "
            "full list."},
        option, port);
}
