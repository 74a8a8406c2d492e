#include <node/rpc/net_help_lines.h>

const std::vector<std::string>& ConnectionTypeHelpLines()
{
    static const std::vector<std::string> lines{
        "outbound-full-relay (default automatic connections)",
        "block-relay-only (does not relay transactions or addresses)",
        "inbound (initiated by the peer)",
        "manual (added via addnode RPC or -addnode/-connect configuration options)",
        "addr-fetch (short-lived automatic connection for soliciting addresses)",
        "feeler (short-lived automatic connection for testing addresses)",
        "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive "
        "transactions)",
    };
    return lines;
}

const std::vector<std::string>& TransportTypeHelpLines()
{
    static const std::vector<std::string> lines{
        "detecting (peer could be v1 or v2)",
        "v1 (plaintext transport protocol)",
        "v2 (VIP324 encrypted transport protocol)",
    };
    return lines;
}
