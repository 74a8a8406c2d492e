#include <common/options/setting_kinds.h>

#include <common/options/settings.h>
#include <util/format/tinyformat.h>
#include <util/strings/parse_integral.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace common {
namespace {

//! The options read as something other than one text, by setting name. An
//! option read in two ways (as a boolean and as a text, say) has the kind
//! whose values both lookups can read.
const std::map<std::string_view, SettingKind>& SettingKinds()
{
    static const std::map<std::string_view, SettingKind> kinds{[] {
        std::map<std::string_view, SettingKind> map;
        for (std::string_view name : {"acceptnonstdtxn",
                                      "acceptstalefeeestimates",
                                      "allowignoredconf",
                                      "avoidpartialspends",
                                      "blocksonly",
                                      "blocksxor",
                                      "capturemessages",
                                      "coinstatsindex",
                                      "daemon",
                                      "daemonwait",
                                      "datacarrier",
                                      "disablewallet",
                                      "discover",
                                      "dns",
                                      "dnsseed",
                                      "fastprune",
                                      "fixedseeds",
                                      "forcecompactdb",
                                      "forcednsseed",
                                      "i2pacceptincoming",
                                      "listen",
                                      "listenonion",
                                      "logips",
                                      "loglevelalways",
                                      "logratelimit",
                                      "logsourcelocations",
                                      "logthreadnames",
                                      "logtimemicros",
                                      "logtimestamps",
                                      "natpmp",
                                      "networkactive",
                                      "peerblockfilters",
                                      "peerbloomfilters",
                                      "permitbaremultisig",
                                      "persistmempool",
                                      "persistmempoolv1",
                                      "printpriority",
                                      "printtoconsole",
                                      "privatebroadcast",
                                      "proxyrandomize",
                                      "reindex",
                                      "rest",
                                      "rpcdoccheck",
                                      "rpcwhitelistdefault",
                                      "server",
                                      "shrinkdebugfile",
                                      "spendzeroconfchange",
                                      "stopafterblockimport",
                                      "txindex",
                                      "txospenderindex",
                                      "txreconciliation",
                                      "unsafesqlitesync",
                                      "v2transport",
                                      "version",
                                      "walletbroadcast",
                                      "walletcrosschain",
                                      "walletrbf",
                                      "walletrejectlongchains",
                                      "whitelistforcerelay",
                                      "whitelistrelay"}) {
            map.emplace(name, SettingKind::BOOLEAN);
        }
        for (std::string_view name : {"bantime",
                                      "blockmaxweight",
                                      "blockreconstructionextratxn",
                                      "blockreservedweight",
                                      "bytespersigop",
                                      "checkaddrman",
                                      "checkblocks",
                                      "checklevel",
                                      "checkmempool",
                                      "datacarriersize",
                                      "dbbatchsize",
                                      "dbcache",
                                      "inboundrelaypercent",
                                      "keypool",
                                      "limitancestorcount",
                                      "limitclustercount",
                                      "limitclustersize",
                                      "limitdescendantcount",
                                      "maxconnections",
                                      "maxmempool",
                                      "maxreceivebuffer",
                                      "maxsendbuffer",
                                      "maxsigcachesize",
                                      "maxtipage",
                                      "mempoolexpiry",
                                      "mocktime",
                                      "par",
                                      "peertimeout",
                                      "prevoutfetchthreads",
                                      "prune",
                                      "recyclecheckinterval",
                                      "rpcmaxconnections",
                                      "rpcservertimeout",
                                      "rpcthreads",
                                      "signerdisplaytimeout",
                                      "timeout",
                                      "txconfirmtarget",
                                      "txsendrate",
                                      "zmqpubhashblockhwm",
                                      "zmqpubhashtxhwm",
                                      "zmqpubrawblockhwm",
                                      "zmqpubrawtxhwm",
                                      "zmqpubsequencehwm"}) {
            map.emplace(name, SettingKind::INTEGER);
        }
        for (std::string_view name :
             {"blockversion", "checkblockindex", "dbcrashratio", "rpcworkqueue", "stopatheight"}) {
            map.emplace(name, SettingKind::INTEGER32);
        }
        // Checked as port numbers at start-up.
        for (std::string_view name : {"port", "rpcport"}) {
            map.emplace(name, SettingKind::PORT);
        }
        // Read as paths.
        for (std::string_view name :
             {"asmap", "blocksdir", "datadir", "debuglogfile", "pid", "rpccookiefile", "walletdir"}) {
            map.emplace(name, SettingKind::PATH);
        }
        for (std::string_view name :
             {"addnode",         "bind",           "connect",        "debug",
              "debugexclude",    "deprecatedrpc",  "externalip",     "loadblock",
              "loglevel",        "onlynet",        "rpcallowip",     "rpcauth",
              "rpcbind",         "rpcwhitelist",   "seednode",       "shutdownnotify",
              "signetchallenge", "signetseednode", "test",           "testactivationheight",
              "uacomment",       "vbparams",       "whitebind",      "whitelist",
              "zmqpubhashblock", "zmqpubhashtx",   "zmqpubrawblock", "zmqpubrawtx",
              "zmqpubsequence"}) {
            map.emplace(name, SettingKind::LIST);
        }
        // Read as one text and, by the address checks or as the filter
        // types, as a list.
        for (std::string_view name : {"blockfilterindex", "i2psam", "onion", "proxy", "torcontrol"}) {
            map.emplace(name, SettingKind::TEXT_LIST);
        }
        map.emplace("wallet", SettingKind::NAME_LIST);
        return map;
    }()};
    return kinds;
}

//! Whether a number is a whole number within [min, max], read as the
//! integer lookups read it.
bool IsWholeNumberWithin(const UniValue& number, int64_t min, int64_t max)
{
    try {
        const int64_t whole{detail::NumberAsInt<int64_t>(number)};
        return whole >= min && whole <= max;
    } catch (const std::runtime_error&) {
        return false;
    }
}

//! Whether a text is a port number as start-up checks one: the whole text
//! decimal (leading zeros allowed, no sign), from 1 to 65535.
bool IsPortText(std::string_view text)
{
    const std::optional<uint16_t> port{ParseIntegral<uint16_t>(text, 10)};
    return port && *port != 0;
}

//! Whether a number is written as a whole number (digits, maybe after a
//! minus), of any size.
bool IsWholeNumberText(const UniValue& number)
{
    std::string_view text{number.text()};
    if (text.starts_with('-')) text.remove_prefix(1);
    return IsDigits(text);
}

//! What the error says a value that a port option cannot take holds: a
//! whole number, or digits in a string, out of the range of ports say so.
std::string DescribePortMisfit(const UniValue& value)
{
    if (value.is_number() && IsWholeNumberText(value)) return "a port number out of range";
    if (value.is_string()) {
        return IsDigits(value.get_str()) ? "a string holding a port number out of range"
                                         : "a string that is no port number";
    }
    return DescribeSettingValue(value);
}

bool IsListElement(const UniValue& value, SettingKind kind)
{
    if (kind == SettingKind::NAME_LIST) return value.is_string();
    return value.is_string() || value.is_bool();
}

} // namespace

SettingKind KindOfSetting(std::string_view name)
{
    const auto& kinds{SettingKinds()};
    const auto it{kinds.find(name)};
    return it == kinds.end() ? SettingKind::TEXT : it->second;
}

std::string SettingKindText(SettingKind kind)
{
    switch (kind) {
    case SettingKind::TEXT:
        return "one value: a string, a number or a boolean";
    case SettingKind::BOOLEAN:
        return "a boolean (true or false) or a string such as \"1\" or \"0\"";
    case SettingKind::INTEGER:
        return "a whole number (of at most 64 bits), a boolean or a string of digits";
    case SettingKind::INTEGER32:
        return "a whole number (of at most 32 bits), a boolean or a string of digits";
    case SettingKind::LIST:
        return "a string, a boolean or an array of strings and booleans";
    case SettingKind::TEXT_LIST:
        return "a string or a boolean";
    case SettingKind::NAME_LIST:
        return "a wallet name (a string), an array of wallet names, or false for no wallet";
    case SettingKind::PORT:
        return "a port number from 1 to 65535 (a whole number or a string of digits)";
    case SettingKind::PATH:
        return "a path (a string), or false for none";
    }
    return {};
}

std::string DescribeSettingValue(const UniValue& value)
{
    if (value.is_null()) return "null";
    if (value.is_object()) return "an object";
    if (value.is_bool()) return value.read_bool() ? "true" : "false";
    if (value.is_string()) return "a string";
    if (value.is_number()) {
        try {
            (void)detail::NumberAsInt<int64_t>(value);
            return "a whole number";
        } catch (const std::runtime_error&) {
            return "a number that is no whole number of 64 bits";
        }
    }
    for (const UniValue& element : value.element_values()) {
        if (element.is_array()) return "an array holding an array";
        if (element.is_object()) return "an array holding an object";
        if (element.is_null()) return "an array holding null";
        if (element.is_number()) return "an array holding a number";
        if (element.is_bool()) return "an array holding a boolean";
    }
    return "an array";
}

bool SettingFitsKind(const UniValue& value, SettingKind kind)
{
    // A negation (false) means the option is not set, whatever else it
    // takes; but a port option is always checked as a port, and its
    // negation reads as the port 0.
    if (IsNegated(value) && kind != SettingKind::PORT) return true;
    switch (kind) {
    case SettingKind::TEXT:
        // Null counts as not set for a single value.
        return value.is_null() || value.is_string() || value.is_bool() || value.is_number();
    case SettingKind::BOOLEAN:
        return value.is_null() || value.is_string() || value.is_bool();
    case SettingKind::INTEGER:
        return value.is_null() || value.is_string() || value.is_bool() ||
               (value.is_number() && IsWholeNumberWithin(value, std::numeric_limits<int64_t>::min(),
                                                         std::numeric_limits<int64_t>::max()));
    case SettingKind::INTEGER32:
        return value.is_null() || value.is_string() || value.is_bool() ||
               (value.is_number() && IsWholeNumberWithin(value, std::numeric_limits<int32_t>::min(),
                                                         std::numeric_limits<int32_t>::max()));
    case SettingKind::TEXT_LIST:
        return value.is_string() || value.is_bool();
    case SettingKind::PATH:
        // true would read as a path named "1"; false, the negation, fits above.
        return value.is_null() || value.is_string();
    case SettingKind::PORT:
        // A boolean names no port: true reads as the port 1, false as 0.
        return value.is_null() || (value.is_string() && IsPortText(value.get_str())) ||
               (value.is_number() && IsWholeNumberWithin(value, 1, std::numeric_limits<uint16_t>::max()));
    case SettingKind::LIST:
    case SettingKind::NAME_LIST:
        if (value.is_array()) {
            for (const UniValue& element : value.element_values()) {
                if (!IsListElement(element, kind)) return false;
            }
            return true;
        }
        return IsListElement(value, kind);
    }
    return false;
}

std::string SettingMisfitError(const fs::path& path, const std::string& name, const UniValue& value,
                               SettingKind kind)
{
    const std::string holds{kind == SettingKind::PORT ? DescribePortMisfit(value)
                                                      : DescribeSettingValue(value)};
    return tinyformat::FormatToString(
        "Settings file %s: the member %s holds %s, which the option -%s cannot take; it takes %s. Correct or "
        "remove the member, or remove the file, which will reset settings to default values.",
        fs::PathToUtf8(path), name, holds, name, SettingKindText(kind));
}

std::optional<std::string> SettingNotInSettingsFileError(const fs::path& path, const std::string& name)
{
    struct Unsettable
    {
        std::string_view name;
        //! Why the settings file cannot set it: how the file is found.
        std::string_view reason;
        //! Where the option is given instead.
        std::string_view instead;
    };
    // The configuration file is read before the settings file, so a -conf
    // there could never choose it, nor an -includeconf add to it; the data
    // directory (where the settings file lies by default) and the settings
    // file's own name are settled before the file is read, and -settings
    // there would move the writes to another file.
    // The actions of the command line alone (print the version or the help,
    // run in the background) are decided once, when the program starts:
    // a settings file, read later and never meant for them (a package.json
    // holds "version"), must not turn a start into one of them.
    static constexpr std::string_view ACTION{
        "is read only after that is decided (it is a command-line-only action, decided once when the program "
        "starts)"};
    static constexpr std::array<Unsettable, 11> UNSETTABLE{{
        {"conf", "is read after the configuration file", "on the command line"},
        {"includeconf", "is read after the configuration file", "in the configuration file"},
        {"datadir", "is read once the data directory is chosen",
         "on the command line or in the configuration file"},
        {"settings", "is the file that -settings names", "on the command line or in the configuration file"},
        {"version", ACTION, "on the command line"},
        {"help", ACTION, "on the command line"},
        {"help-debug", ACTION, "on the command line"},
        {"h", ACTION, "on the command line"},
        {"?", ACTION, "on the command line"},
        {"daemon", ACTION, "on the command line"},
        {"daemonwait", ACTION, "on the command line"},
    }};
    for (const Unsettable& option : UNSETTABLE) {
        if (name != option.name) continue;
        return tinyformat::FormatToString(
            "Settings file %s: the member %s cannot be set in the settings file, which %s; give -%s %s. "
            "Remove the member, or remove the file, which will reset settings to default values.",
            fs::PathToUtf8(path), name, std::string{option.reason}, name, std::string{option.instead});
    }
    return std::nullopt;
}

} // namespace common
