#include <common/options/logged_values.h>

#include <common/options/setting_kinds.h>
#include <common/script/quoted_input.h>

#include <set>

namespace common {
namespace {

//! The options whose values are paths, hosts or network addresses, or
//! wallet names: what a user needs to read back whole from the log.
const std::set<std::string_view>& WholeValueOptions()
{
    static const std::set<std::string_view> names{
        "addnode",
        "asmap",
        "bind",
        "blocksdir",
        "conf",
        "connect",
        "datadir",
        "debuglogfile",
        "externalip",
        "i2psam",
        "includeconf",
        "ipcbind",
        "ipcconnect",
        "loadblock",
        "onion",
        "pid",
        "rpcallowip",
        "rpcbind",
        "rpcconnect",
        "rpccookiefile",
        "seednode",
        "settings",
        "signetseednode",
        "torcontrol",
        "wallet",
        "walletdir",
        "whitebind",
        "whitelist",
        "zmqpubhashblock",
        "zmqpubhashtx",
        "zmqpubrawblock",
        "zmqpubrawtx",
        "zmqpubsequence",
    };
    return names;
}

//! The options that take a word from a known set, an amount or another
//! number written as text, beyond those the settings check reads as
//! booleans or whole numbers.
const std::set<std::string_view>& WordValueOptions()
{
    static const std::set<std::string_view> names{
        "addresstype",
        "blockfilterindex",
        "blockmintxfee",
        "chain",
        "changetype",
        "color",
        "consolidatefeerate",
        "debug",
        "debugexclude",
        "deprecatedrpc",
        "discardfee",
        "dustrelayfee",
        "fallbackfee",
        "incrementalrelayfee",
        "loglevel",
        "maxapsfee",
        "maxtxfee",
        "maxuploadtarget",
        "minrelaytxfee",
        "mintxfee",
        "onlynet",
        "recyclemode",
        "regtest",
        "rpcclienttimeout",
        "rpccookieperms",
        "rpcwaittimeout",
        "signerdisplaytimeout",
        "signet",
        "test",
        "testactivationheight",
        "testnet",
        "testnet4",
        "txconfirmtarget",
        "vbparams",
    };
    return names;
}

//! The text of one value (an element of a list is one value) for the limit.
std::string ShownValue(const UniValue& value, LoggedValueKind kind)
{
    if (value.is_array()) {
        std::string text{"["};
        for (const UniValue& element : value.element_values()) {
            if (text.size() > 1) text += ",";
            text += ShownValue(element, kind);
        }
        return text + "]";
    }
    const std::string json{value.to_json()};
    if (kind == LoggedValueKind::WHOLE || value.is_null() || value.is_bool()) return json;
    // The limit counts the characters the user wrote: a string's own text,
    // a number's or an object's JSON text.
    const std::string written{value.is_string() ? value.get_str() : json};
    const size_t limit{kind == LoggedValueKind::WORD ? MAX_QUOTED_WORD_LENGTH : MAX_QUOTED_INPUT_LENGTH};
    return written.size() <= limit ? json : NameByLength(written);
}

} // namespace

LoggedValueKind LoggedKindOfSetting(std::string_view name)
{
    if (WholeValueOptions().contains(name)) return LoggedValueKind::WHOLE;
    if (WordValueOptions().contains(name)) return LoggedValueKind::WORD;
    switch (KindOfSetting(name)) {
    case SettingKind::BOOLEAN:
    case SettingKind::INTEGER:
    case SettingKind::INTEGER32:
    case SettingKind::PORT:
        return LoggedValueKind::WORD;
    case SettingKind::TEXT:
    case SettingKind::PATH:
    case SettingKind::LIST:
    case SettingKind::TEXT_LIST:
    case SettingKind::NAME_LIST:
        break;
    }
    return LoggedValueKind::FREE_TEXT;
}

std::string LoggedSettingValue(std::string_view name, const UniValue& value)
{
    return ShownValue(value, LoggedKindOfSetting(name));
}

} // namespace common
