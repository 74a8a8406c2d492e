/*
 * Fills the option registry with the daemon's options, giving each listed one a name, a help text,
 * flags and a help category. RegisterDaemonOptions drives the work: it reads the per-network
 * defaults once, passes them to the group functions whose texts print them, and registers the
 * unlisted names last. The group functions return nothing and share no state but the registry and
 * those defaults. Texts are built from the constants where possible, so a changed default reaches
 * the help by itself. DbCacheHelpText has external linkage and can be used by other code too.
 */
#include <node/init/daemon_options.h>

#include <common/blockfilter/blockfilter.h>
#include <common/chainparams/chainparams.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/options/config.h>
#include <common/policy/policy.h>
#include <common/startup/logging_init.h>
#include <common/startup/system.h>
#include <consensus/amount/moneystr.h>
#include <node/blockstorage/storage_options.h>
#include <node/coins/txdb.h>
#include <node/fees/block_policy_estimator.h>
#include <node/http/dispatch.h>
#include <node/http/httpserver.h>
#include <node/http/server.h>
#include <node/init/pidfile.h>
#include <node/init/wallet_hooks.h>
#include <node/kernel/daemon_defaults.h>
#include <node/mempool/mempool_options.h>
#include <node/net/connect.h>
#include <node/net/torcontrol.h>
#include <node/validation/verify_db.h>
#include <util/format/tinyformat.h>
#include <util/names/network_kind.h>
#include <util/names/option_docs.h>
#include <util/names/shared_texts.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using tinyformat::FormatToString;
using namespace node;

// The flag sets below all build on this one, so an option moved from one set to another still
// accepts the same kinds of value. Flags and category are independent: the category picks the help
// section, the flags say how the option is treated.
constexpr unsigned int ANY{ArgsManager::ANY_VALUE};
// DEBUG_HELP ties an option to the longer help that -help-debug prints. It does not imply the
// DEBUG_TEST category: -dbbatchsize has this flag among the general options, while -uacomment sits
// in DEBUG_TEST without it.
constexpr unsigned int DEBUG{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP};
// Carried by the options whose sensible value differs from network to network, such as -port,
// -bind, -rpcport and -addnode. A new option that names a listening port or a fixed peer belongs
// with them.
constexpr unsigned int NETWORK{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY};
// For values that are credentials: -torpassword, -rpcauth, -rpcuser and -rpcpassword. A new option
// that takes a secret needs this set, since with plain ANY nothing marks its value as one.
constexpr unsigned int SENSITIVE{ArgsManager::ANY_VALUE | ArgsManager::SENSITIVE_VALUE};

using Cat = OptionsCategory;

//! The names of the block filter types, as the filter index lists them.
std::string JoinWithComma(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items) {
        // The separator depends on what has been written so far, not on the position: {"a", "b"}
        // gives "a, b", an empty list gives an empty string, and an empty first item adds no
        // leading comma.
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

//! The per-network values the help texts show, in the order main, testnet3,
//! testnet4, signet, regtest. The parameters are built only for this.
struct NetworkDefaults
{
    // Slot i of each array belongs to the same network, so slot 0 is main and slot 4 regtest
    // throughout. The help texts pick slots by plain number, which makes the order part of the
    // contract with the group functions.
    std::array<std::string, 5> assume_valid;
    std::array<std::string, 5> minimum_chain_work;
    // The braces zero the numbers and flags, which a plain std::array member would leave unset;
    // the strings above start out empty without them.
    std::array<uint16_t, 5> p2p_port{};
    std::array<uint16_t, 5> rpc_port{};
    std::array<bool, 5> consistency_checks{};
};

// Builds the parameters of all five networks, whichever one the node will run on, because a single
// help text lists several of them side by side. The parameter objects die at the end of each
// round; what stays is copied text and numbers.
NetworkDefaults ReadNetworkDefaults(const ArgsManager& args)
{
    // This order defines the slot numbers used in the texts. Inserting a network in the middle
    // would shift the later ones and print, for instance, the signet port after the word
    // "testnet4" without a compile error. A new network goes at the end, together with larger
    // arrays.
    constexpr std::array<ChainType, 5> chains{ChainType::Main, ChainType::Testnet, ChainType::Testnet4,
                                              ChainType::Signet, ChainType::Regtest};
    NetworkDefaults out;
    for (size_t i{0}; i < chains.size(); ++i) {
        // Two sources are needed: the RPC port comes from the base parameters, while the P2P port,
        // the consensus values and the consistency default come from the full ones.
        const auto base{MakeBaseChainParams(chains[i])};
        const auto params{MakeChainParams(args, chains[i])};
        out.assume_valid[i] = params->GetConsensus().default_assume_valid.HexText();
        out.minimum_chain_work[i] = params->GetConsensus().nMinimumChainWork.HexText();
        out.p2p_port[i] = params->DefaultPort();
        out.rpc_port[i] = base->rpc_port;
        out.consistency_checks[i] = params->ConsistencyChecksByDefault();
    }
    return out;
}

std::string ProxyHelpText()
{
    // The names come from NetworkNameText rather than from literals, so the help shows the names
    // the network code itself uses. I2P is not in the list; it has its own proxy option, -i2psam.
    const std::vector<std::string> proxy_networks{NetworkNameText(NET_IPV4), NetworkNameText(NET_IPV6),
                                                  NetworkNameText(NET_ONION), NetworkNameText(NET_CJDNS)};
    // The first piece has to be a std::string: two bare literals cannot be added, and the sum is
    // evaluated from the left, so one string at the front is enough for the rest.
    return std::string{"Connect through SOCKS5 proxy, set -noproxy to disable. "} +
           "Could end in =network to set the proxy only for that network. " + "The network can be any of " +
           JoinWithComma(proxy_networks) + ". " + "(default: disabled)";
}

std::string CheckLevelHelpText()
{
    // The %s takes the joined level descriptions and the %u the default. The range 0-4 is written
    // by hand, so a new entry in CHECKLEVEL_DOC appears in the list by itself but the range has to
    // be edited here.
    return FormatToString("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)",
                          JoinWithComma(CHECKLEVEL_DOC), DEFAULT_CHECKLEVEL);
}

// Registers the options on files, storage, indexes, threads and the mempool. In these long texts
// neighbouring literals are joined with nothing between them, so the space at the end of a piece
// is what keeps two words apart; take care of it when rewrapping a text.
void RegisterGeneralOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    args.AddArg("-version", "Print version and exit", ANY, Cat::OPTIONS);
    // This text is passed as it is, not through FormatToString, because its %s must reach the
    // reader unchanged. Formatting it would treat the %s as a placeholder that has no argument.
    // The text of -blocknotify is left unformatted for the same reason.
    args.AddArg("-alertnotify=<cmd>",
                "Execute command when an alert is raised (%s in cmd is replaced by message)", ANY,
                Cat::OPTIONS);
    // Takes slots 0 to 3, main to signet, in the order the text names them; regtest is not listed.
    // All four arguments are strings, so a swapped pair would compile and show a wrong hash for a
    // network.
    args.AddArg("-assumevalid=<hex>",
                FormatToString("If this block is in the chain assume that it and its ancestors are valid and "
                               "potentially skip their script verification (0 to verify all, default: %s, "
                               "testnet3: %s, testnet4: %s, signet: %s)",
                               nets.assume_valid[0], nets.assume_valid[1], nets.assume_valid[2],
                               nets.assume_valid[3]),
                ANY, Cat::OPTIONS);
    args.AddArg("-blocksdir=<dir>",
                "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)", ANY,
                Cat::OPTIONS);
    args.AddArg(
        "-blocksxor",
        FormatToString("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be "
                       "zeros for an existing blocksdir or when `-blocksxor=0` is set, and random for a "
                       "freshly initialized blocksdir. (default: %u)",
                       DEFAULT_XOR_BLOCKS),
        ANY, Cat::OPTIONS);
    // Listed under DEBUG_TEST although it is registered here among the storage options: the
    // category argument, not the registering function, decides where the help shows it.
    args.AddArg("-fastprune", "Use smaller block files and lower minimum prune height for testing purposes",
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-blocknotify=<cmd>",
                "Execute command when the best block changes (%s in cmd is replaced by block hash)", ANY,
                Cat::OPTIONS);
    args.AddArg(
        "-blockreconstructionextratxn=<n>",
        FormatToString("Extra transactions to keep in memory for compact block reconstructions (default: %u)",
                       DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
        ANY, Cat::OPTIONS);
    args.AddArg(
        "-blocksonly",
        FormatToString("Whether to reject transactions from network peers. Disables automatic broadcast "
                       "and rebroadcast of transactions, unless the source peer has the 'forcerelay' "
                       "permission. RPC transactions are not affected. (default: %u)",
                       DEFAULT_BLOCKSONLY),
        ANY, Cat::OPTIONS);
    args.AddArg("-coinstatsindex",
                FormatToString("Maintain coinstats index used by the gettxoutsetinfo RPC (default: %u)",
                               DEFAULT_COINSTATSINDEX),
                ANY, Cat::OPTIONS);
    // Counterpart of -includeconf below. This one is usable from the command line only, that one
    // from the configuration file only, as both texts say; a change to either rule has to be made
    // in both texts.
    args.AddArg(
        "-conf=<file>",
        FormatToString("Specify path to read-only configuration file. Relative paths will be prefixed by "
                       "datadir location (only useable from command line, not configuration file) "
                       "(default: %s)",
                       ZARNOCK_CONF_FILENAME),
        ANY, Cat::OPTIONS);
    // The one option in these groups with NO_NEGATION: a data directory cannot be switched off, so
    // the form -nodatadir has no meaning for it.
    args.AddArg("-datadir=<dir>", "Specify data directory", ANY | ArgsManager::NO_NEGATION, Cat::OPTIONS);
    args.AddArg("-dbbatchsize",
                FormatToString("Maximum database write batch size in bytes (default: %u)",
                               coindb::DEFAULT_DB_BATCH_SIZE),
                DEBUG, Cat::OPTIONS);
    // The shown default is worked out from this machine's memory at the time of registration, so
    // two hosts may print different numbers. The text comes from a function of its own that takes
    // the memory size as a parameter.
    args.AddArg("-dbcache=<n>", DbCacheHelpText(QueryTotalPhysicalMemory()), ANY, Cat::OPTIONS);
    args.AddArg("-includeconf=<file>",
                "Specify additional configuration file, relative to the -datadir path (only useable from "
                "configuration file, not command line)",
                ANY, Cat::OPTIONS);
    args.AddArg(
        "-allowignoredconf",
        FormatToString("For backwards compatibility, treat an unused %s file in the datadir as a warning, "
                       "not an error.",
                       ZARNOCK_CONF_FILENAME),
        ANY, Cat::OPTIONS);
    args.AddArg("-loadblock=<file>", "Imports blocks from external file on startup", ANY, Cat::OPTIONS);
    args.AddArg("-maxmempool=<n>",
                FormatToString("Keep the transaction memory pool below <n> megabytes (default: %u)",
                               DEFAULT_MAX_MEMPOOL_SIZE_MB),
                ANY, Cat::OPTIONS);
    args.AddArg("-mempoolexpiry=<n>",
                FormatToString("Do not keep transactions in the mempool longer than <n> hours (default: %u)",
                               DEFAULT_MEMPOOL_EXPIRY_HOURS),
                ANY, Cat::OPTIONS);
    // Like -assumevalid it lists main to signet and leaves out regtest, but it carries the DEBUG
    // flag while staying in the general category.
    args.AddArg(
        "-minimumchainwork=<hex>",
        FormatToString("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, "
                       "testnet4: %s, signet: %s)",
                       nets.minimum_chain_work[0], nets.minimum_chain_work[1], nets.minimum_chain_work[2],
                       nets.minimum_chain_work[3]),
        DEBUG, Cat::OPTIONS);
    // The arguments are the upper limit first, then the default. Both are plain numbers, so
    // exchanging them would go unnoticed by the compiler; -prevoutfetchthreads below follows the
    // same order. Negative values differ between the two: here -2 means leaving two cores free,
    // there the text says they are rejected.
    args.AddArg(
        "-par=<n>",
        FormatToString("Set the number of script verification threads (0 = auto, up to %d, <0 = leave "
                       "that many cores free, default: %d)",
                       MAX_SCRIPTCHECK_THREADS, DEFAULT_SCRIPTCHECK_THREADS),
        ANY, Cat::OPTIONS);
    args.AddArg("-prevoutfetchthreads=<n>",
                FormatToString("Set the number of threads used to prefetch block input prevouts from the "
                               "chainstate database (0 disables, up to %d, default: %d). Negative values are "
                               "rejected.",
                               MAX_PREVOUT_FETCH_THREADS, DEFAULT_PREVOUT_FETCH_THREADS),
                ANY, Cat::OPTIONS);
    args.AddArg("-persistmempool",
                FormatToString("Whether to save the mempool on shutdown and load on restart (default: %u)",
                               DEFAULT_PERSIST_MEMPOOL),
                ANY, Cat::OPTIONS);
    args.AddArg(
        "-persistmempoolv1",
        FormatToString("Whether a mempool.dat file created by -persistmempool or the savemempool RPC will "
                       "be written in the legacy format (version 1) or the current format (version 2). "
                       "This temporary option will be removed in the future. (default: %u)",
                       DEFAULT_PERSIST_V1_DUMP),
        ANY, Cat::OPTIONS);
    args.AddArg("-pid=<file>",
                FormatToString("Specify pid file. Relative paths will be prefixed by a net-specific datadir "
                               "location. (default: %s)",
                               ZARNOCK_PID_FILENAME),
                ANY, Cat::OPTIONS);
    // Put together with + instead of FormatToString, which lets the closing "0.1%" stand as it is;
    // in a format string the percent sign would have to be doubled. The bare count() carries no
    // unit, so the constant must be held in seconds for the text to be true.
    args.AddArg("-recyclecheckinterval=<seconds>",
                "Minimum interval between automatic recycle index checks (default: " +
                    std::to_string(DEFAULT_RECYCLE_CHECK_INTERVAL.count()) +
                    "). Slow scans increase the interval to limit scan duty cycle to 0.1%.",
                ANY, Cat::OPTIONS);
    // The default is written out by hand here, not taken from a constant, so a change of the
    // default mode has to be repeated in this text.
    args.AddArg(
        "-recyclemode=<mode>",
        "Expiry source: index or block (default for new data). Existing chainstate keeps its recorded "
        "mode unless explicitly overridden by command line or configuration. Changing modes requires a "
        "full -reindex with complete block history, or synchronization in a fresh data directory. Block "
        "mode retains the expiry window even when pruning.",
        ANY, Cat::OPTIONS);
    // The size constant is in bytes and the text speaks of MiB, hence the two divisions: 576716800
    // bytes, for example, would show as 550. They are integer divisions, so a constant that is not
    // a whole number of MiB would be shown rounded down. The user's value is in MiB too, except
    // that 0 and 1 are reserved for "off" and "manual only".
    args.AddArg(
        "-prune=<n>",
        FormatToString("Reduce storage requirements by enabling pruning (deleting) of old blocks. This "
                       "allows the pruneblockchain RPC to be called to delete specific blocks and enables "
                       "automatic pruning of old blocks if a target size in MiB is provided. This mode is "
                       "incompatible with -txindex, -txospenderindex and -reindex-chainstate; blocks an "
                       "enabled -blockfilterindex or -coinstatsindex has not yet indexed are kept. Warning: "
                       "Reverting this setting requires re-downloading the entire blockchain. (default: "
                       "0 = disable pruning blocks, 1 = allow manual pruning via RPC, >=%u = "
                       "automatically prune block files to stay under the specified target size in MiB)",
                       MIN_PRUNE_TARGET_BYTES / 1024 / 1024),
        ANY, Cat::OPTIONS);
    args.AddArg("-reindex",
                "If enabled, wipe chain state and block index, and rebuild them from blk*.dat files on disk. "
                "Also wipe and rebuild other optional indexes that are active. If an assumeutxo snapshot was "
                "loaded, its chainstate will be wiped as well. The snapshot can then be reloaded via RPC.",
                ANY, Cat::OPTIONS);
    args.AddArg(
        "-reindex-chainstate",
        "If enabled, wipe chain state, and rebuild it from blk*.dat files on disk. If an assumeutxo "
        "snapshot was loaded, its chainstate will be wiped as well. The snapshot can then be reloaded via "
        "RPC.",
        ANY, Cat::OPTIONS);
    // Two file names go in, the configuration file first and the settings file second. Both fill a
    // %s, so only the order keeps the advice and the default from trading places.
    args.AddArg(
        "-settings=<file>",
        FormatToString("Specify path to dynamic settings data file. Can be disabled with -nosettings. File "
                       "is written at runtime and not meant to be edited by users (use %s instead for "
                       "custom settings). Relative paths will be prefixed by datadir location. "
                       "(default: %s)",
                       ZARNOCK_CONF_FILENAME, DEFAULT_SETTINGS_FILENAME),
        ANY, Cat::OPTIONS);
    args.AddArg("-startupnotify=<cmd>", "Execute command on startup.", ANY, Cat::OPTIONS);
    args.AddArg(
        "-shutdownnotify=<cmd>",
        "Execute command immediately before beginning shutdown. The need for shutdown may be urgent, so "
        "be careful not to delay it long (if the command doesn't require interaction with the server, "
        "consider having it fork into the background).",
        ANY, Cat::OPTIONS);
    args.AddArg("-txindex",
                FormatToString("Maintain a full transaction index, used by the getrawtransaction rpc call "
                               "(default: %u)",
                               DEFAULT_TXINDEX),
                ANY, Cat::OPTIONS);
    args.AddArg(
        "-txospenderindex",
        FormatToString("Maintain a transaction output spender index, used by the gettxspendingprevout rpc "
                       "call (default: %u)",
                       DEFAULT_TXOSPENDERINDEX),
        ANY, Cat::OPTIONS);
    // Only the first half is formatted; the second is appended as plain text. The list of types
    // comes from the filter code, so a new filter type shows up here without an edit.
    args.AddArg("-blockfilterindex=<type>",
                FormatToString("Maintain an index of compact filters by block (default: %s, values: %s).",
                               DEFAULT_BLOCKFILTERINDEX, ListBlockFilterTypeNames()) +
                    " If <type> is not supplied or if <type> = 1, indexes for all known types are enabled.",
                ANY, Cat::OPTIONS);
}

// Registers the options on peers, listening, proxies and permissions. From the network defaults it
// needs the P2P ports alone. It finishes each text before returning, so nothing registered here
// depends on `nets` staying alive.
void RegisterConnectionOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    // An alias for the array inside `nets`, not a copy; slots 0 to 4 are main, testnet3, testnet4,
    // signet and regtest.
    const auto& port{nets.p2p_port};
    // MAX_ADDNODE_CONNECTIONS is quoted again in the text of -maxconnections. Both read the same
    // constant, so the two descriptions of this separate limit cannot drift apart.
    args.AddArg(
        "-addnode=<ip>",
        FormatToString("Add a node to connect to and attempt to keep the connection open (see the addnode "
                       "RPC help for more info). This option can be specified multiple times to add "
                       "multiple nodes; connections are limited to %u at a time and are counted "
                       "separately from the -maxconnections limit.",
                       MAX_ADDNODE_CONNECTIONS),
        NETWORK, Cat::CONNECTION);
    // The whole second sentence is an argument of the %s at the end of the first. It begins with
    // its own space, since the format string has none before the %s.
    args.AddArg(
        "-asmap=<file>",
        FormatToString("Specify asn mapping used for bucketing of the peers. Relative paths will be "
                       "prefixed by the net-specific datadir location.%s",
                       " If a bool arg is given (-asmap or -asmap=1), the embedded mapping data in the "
                       "binary will be used."),
        ANY, Cat::CONNECTION);
    args.AddArg("-bantime=<n>",
                FormatToString("Default duration (in seconds) of manually configured bans (default: %u)",
                               DEFAULT_MISBEHAVING_BANTIME),
                ANY, Cat::CONNECTION);
    // The onion listener is shown as the network's P2P port plus one: a port of 9000 gives 9001.
    // The sum is done in int, as uint16_t is promoted, so even 65535 would print 65536 and not
    // wrap to 0. This offset is the x+1 rule that the -port text describes; the two must be
    // changed together.
    args.AddArg(
        "-bind=<addr>[:<port>][=onion]",
        FormatToString("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port "
                       "notation for IPv6. Append =onion to tag any incoming connections to that address "
                       "and port as incoming Tor connections (default: 127.0.0.1:%u=onion, testnet3: "
                       "127.0.0.1:%u=onion, testnet4: 127.0.0.1:%u=onion, signet: 127.0.0.1:%u=onion, "
                       "regtest: 127.0.0.1:%u=onion)",
                       port[0] + 1, port[1] + 1, port[2] + 1, port[3] + 1, port[4] + 1),
        NETWORK, Cat::CONNECTION);
    // The default of 0 is typed into the text, as the 1 of -networkactive is further down. Neither
    // follows a constant.
    args.AddArg(
        "-cjdnsreachable",
        "If set, then this host is configured for CJDNS (connecting to fc00::/8 addresses would lead us to "
        "the CJDNS network, see doc/cjdns.md) (default: 0)",
        ANY, Cat::CONNECTION);
    args.AddArg(
        "-connect=<ip>",
        "Connect only to the specified node; -noconnect disables automatic connections (the rules for "
        "this peer are the same as for -addnode). This option can be specified multiple times to connect "
        "to multiple nodes.",
        NETWORK, Cat::CONNECTION);
    args.AddArg("-discover",
                "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY,
                Cat::CONNECTION);
    args.AddArg("-dns",
                FormatToString("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)",
                               DEFAULT_NAME_LOOKUP),
                ANY, Cat::CONNECTION);
    args.AddArg(
        "-dnsseed",
        FormatToString("Query for peer addresses via DNS lookup, if low on addresses (default: %u unless "
                       "-connect used or -maxconnections=0)",
                       DEFAULT_DNSSEED),
        ANY, Cat::CONNECTION);
    args.AddArg("-externalip=<ip>", "Specify your own public address", ANY, Cat::CONNECTION);
    args.AddArg("-fixedseeds",
                FormatToString("Allow fixed seeds if DNS seeds don't provide peers (default: %u)",
                               DEFAULT_FIXEDSEEDS),
                ANY, Cat::CONNECTION);
    args.AddArg(
        "-forcednsseed",
        FormatToString("Always query for peer addresses via DNS lookup (default: %u)", DEFAULT_FORCEDNSSEED),
        ANY, Cat::CONNECTION);
    args.AddArg("-listen",
                FormatToString("Accept connections from outside (default: %u if no -proxy, -connect or "
                               "-maxconnections=0)",
                               DEFAULT_LISTEN),
                ANY, Cat::CONNECTION);
    args.AddArg("-listenonion",
                FormatToString("Automatically create Tor onion service (default: %d)", DEFAULT_LISTEN_ONION),
                ANY, Cat::CONNECTION);
    // Five numbers fill the text in this order: default, maximum, outgoing slots, the -addnode
    // limit and the private broadcast limit. They are all plain numbers, so a misplaced argument
    // would not be caught and would describe the wrong limit. When rewording, keep the arguments
    // in the order in which the sentences mention them.
    args.AddArg(
        "-maxconnections=<n>",
        FormatToString("Maintain at most <n> automatic connections to peers (default: %u, maximum: %u). %u "
                       "slots of these are reserved for outgoing connections. See -inboundrelaypercent for "
                       "more information about limits applied to transaction relay inbound peers. This "
                       "limit does not apply to connections manually added via -addnode or the addnode "
                       "RPC, which have a separate limit of %u. It does not apply to short-lived private "
                       "broadcast connections either, which have a separate limit of %u.",
                       DEFAULT_MAX_PEER_CONNECTIONS, MAX_PEER_CONNECTIONS_LIMIT, MAX_OUTBOUND_CONNECTIONS,
                       MAX_ADDNODE_CONNECTIONS, MAX_PRIVATE_BROADCAST_CONNECTIONS),
        ANY, Cat::CONNECTION);
    args.AddArg(
        "-inboundrelaypercent=<n>",
        FormatToString("Permit a maximum percent of inbound connections to relay transactions, to limit "
                       "memory utilization (0 to 100, default: %u).",
                       DEFAULT_INBOUND_RELAY_PERCENT),
        ANY, Cat::CONNECTION);
    // The unit is 1000 bytes, not 1024: a value of 5000 stands for 5,000,000 bytes per connection.
    // -maxsendbuffer counts in the same way.
    args.AddArg("-maxreceivebuffer=<n>",
                FormatToString("Maximum per-connection receive buffer, <n>*1000 bytes (default: %u)",
                               DEFAULT_MAXRECEIVEBUFFER),
                ANY, Cat::CONNECTION);
    args.AddArg("-maxsendbuffer=<n>",
                FormatToString("Maximum per-connection memory usage for the send buffer, <n>*1000 bytes "
                               "(default: %u)",
                               DEFAULT_MAXSENDBUFFER),
                ANY, Cat::CONNECTION);
    // The case of the suffix changes the amount: 500M means 500 times 1,048,576, or 524,288,000
    // bytes, while 500m means 500,000,000. A bare number is read as M. The default is printed with
    // %s, which shows it as it is written, any suffix included.
    args.AddArg(
        "-maxuploadtarget=<n>",
        FormatToString("Tries to keep outbound traffic under the given target per 24h. Limit does not apply "
                       "to peers with 'download' permission or blocks created within past week. 0 = no "
                       "limit (default: %s). Optional suffix units [k|K|m|M|g|G|t|T] (default: M). "
                       "Lowercase is 1000 base while uppercase is 1024 base",
                       DEFAULT_MAX_UPLOAD_TARGET),
        ANY, Cat::CONNECTION);
    args.AddArg("-onion=<ip:port>",
                "Use separate SOCKS5 proxy to reach peers via Tor onion services, set -noonion to disable "
                "(default: -proxy). May be a local file path prefixed with 'unix:'.",
                ANY, Cat::CONNECTION);
    args.AddArg("-i2psam=<ip:port>", "I2P SAM proxy to reach I2P peers and accept I2P connections", ANY,
                Cat::CONNECTION);
    args.AddArg(
        "-i2pacceptincoming",
        FormatToString("Whether to accept inbound I2P connections (default: %i). Ignored if -i2psam is not "
                       "set. Listening for inbound I2P connections is done through the SAM proxy, not by "
                       "binding to a local address and port.",
                       DEFAULT_I2P_ACCEPT_INCOMING),
        ANY, Cat::CONNECTION);
    // The permitted names are asked from the network code at registration, so the help follows
    // that list. The text is joined with + around the list and needs no placeholder.
    args.AddArg("-onlynet=<net>",
                "Make automatic outbound connections only to network <net> (" +
                    JoinWithComma(ListNetworkNames()) +
                    "). Inbound and manual connections are not affected by this option. It can be specified "
                    "multiple times to allow multiple networks.",
                ANY, Cat::CONNECTION);
    args.AddArg("-v2transport", FormatToString("Support v2 transport (default: %u)", DEFAULT_V2_TRANSPORT),
                ANY, Cat::CONNECTION);
    args.AddArg("-peerbloomfilters",
                FormatToString("Support filtering of blocks and transaction with bloom filters (default: %u)",
                               DEFAULT_PEERBLOOMFILTERS),
                ANY, Cat::CONNECTION);
    args.AddArg("-peerblockfilters",
                FormatToString("Serve compact block filters to peers per VIP 157 (default: %u)",
                               DEFAULT_PEERBLOCKFILTERS),
                ANY, Cat::CONNECTION);
    args.AddArg("-txreconciliation",
                FormatToString("Enable transaction reconciliations per VIP 330 (default: %d)",
                               DEFAULT_TXRECONCILIATION_ENABLE),
                DEBUG, Cat::CONNECTION);
    // Prints all five ports, in slot order; the texts of -bind and -rpcport follow the same order.
    // The sentence on x+1 explains the onion ports that -bind shows.
    args.AddArg(
        "-port=<port>",
        FormatToString("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: "
                       "%u, regtest: %u). Not relevant for I2P (see doc/i2p.md). If set to a value x, the "
                       "default onion listening port will be set to x+1.",
                       port[0], port[1], port[2], port[3], port[4]),
        NETWORK, Cat::CONNECTION);
    // The pieces give "-proxy=<ip>[:<port>][=<network>]". As in ProxyHelpText, the leading
    // std::string makes the additions of literals possible.
    const std::string proxy_name{std::string{"-proxy="} + "<ip>[:<port>]" + "[=<network>]"};
    // VALUE_REQUIRED is added to the usual flags because a bare -proxy would name no proxy to use.
    // Turning the proxy off is a separate form, -noproxy, which the help text offers.
    args.AddArg(proxy_name, ProxyHelpText(), ANY | ArgsManager::VALUE_REQUIRED, Cat::CONNECTION);
    args.AddArg("-proxyrandomize",
                FormatToString("Randomize credentials for every proxy connection. This enables Tor stream "
                               "isolation (default: %u)",
                               DEFAULT_PROXYRANDOMIZE),
                ANY, Cat::CONNECTION);
    args.AddArg("-seednode=<ip>",
                "Connect to a node to retrieve peer addresses, and disconnect. This option can be specified "
                "multiple times to connect to multiple nodes. During startup, seednodes will be tried before "
                "dnsseeds.",
                ANY, Cat::CONNECTION);
    args.AddArg(
        "-networkactive",
        "Enable all P2P network activity (default: 1). Can be changed by the setnetworkactive RPC command",
        ANY, Cat::CONNECTION);
    args.AddArg(
        "-timeout=<n>",
        FormatToString("Specify socket connection timeout in milliseconds. If an initial attempt to connect "
                       "is unsuccessful after this amount of time, drop it (minimum: 1, default: %d)",
                       DEFAULT_CONNECT_TIMEOUT),
        ANY, Cat::CONNECTION);
    args.AddArg(
        "-peertimeout=<n>",
        FormatToString("Specify a p2p connection timeout delay in seconds. After connecting to a peer, wait "
                       "this amount of time before considering disconnection based on inactivity "
                       "(minimum: 1, default: %d)",
                       DEFAULT_PEER_CONNECT_TIMEOUT),
        DEBUG, Cat::CONNECTION);
    args.AddArg(
        "-torcontrol=<ip>:<port>",
        FormatToString("Tor control host and port to use if onion listening enabled (default: %s). If no "
                       "port is specified, the default port of %i will be used.",
                       "127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT), DEFAULT_TOR_CONTROL_PORT),
        ANY, Cat::CONNECTION);
    args.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)", SENSITIVE,
                Cat::CONNECTION);
    args.AddArg("-natpmp",
                FormatToString("Use PCP or NAT-PMP to map the listening port (default: %u)", DEFAULT_NATPMP),
                ANY, Cat::CONNECTION);
    // The permission descriptions are joined in from NetPermissionDocs, but the default set in
    // brackets is typed by hand. -whitelist refers the reader to this text instead of repeating
    // the list, so this one must stay complete.
    args.AddArg(
        "-whitebind=<[permissions@]addr>",
        "Bind to the given address and add permission flags to the peers connecting to it. Use "
        "[host]:port notation for IPv6. Allowed permissions: " +
            JoinWithComma(NetPermissionDocs) +
            ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). "
            "Can be specified multiple times.",
        ANY, Cat::CONNECTION);
    args.AddArg(
        "-whitelist=<[permissions@]IP address or network>",
        "Add permission flags to the peers using the given IP address (e.g. 1.2.3.4) or CIDR-notated "
        "network (e.g. 1.2.3.0/24). Uses the same permissions as -whitebind. Additional flags \"in\" and "
        "\"out\" control whether permissions apply to incoming connections and/or manual (default: "
        "incoming only). Can be specified multiple times.",
        ANY, Cat::CONNECTION);
}

// Registers two options per topic, one for the address and one for the high water mark, from
// tables that run in parallel. Adding a topic means a new entry at the same position in all three
// tables and a larger array size; the size is written out in each type.
void RegisterZmqOptions(ArgsManager& args)
{
    const std::array<const char*, 5> topics{"hashblock", "hashtx", "rawblock", "rawtx", "sequence"};
    const std::array<const char*, 5> texts{"hash block", "hash transaction", "raw block", "raw transaction",
                                           "hash block and tx sequence"};
    // With i = 0 this gives "-zmqpubhashblock=<address>" and the text "Enable publish hash block
    // in <address>".
    for (size_t i{0}; i < topics.size(); ++i) {
        args.AddArg(FormatToString("-zmqpub%s=<address>", topics[i]),
                    FormatToString("Enable publish %s in <address>", texts[i]), ANY, Cat::ZMQ);
    }
    // The sequence topic's text names no "outbound" mark.
    const std::array<const char*, 5> hwm_texts{"hash block outbound", "hash transaction outbound",
                                               "raw block outbound", "raw transaction outbound",
                                               "hash sequence"};
    // Same topics, with "hwm" put straight after the topic: i = 4 gives "-zmqpubsequencehwm=<n>"
    // and "Set publish hash sequence message high water mark". The same default is shown for all
    // topics.
    for (size_t i{0}; i < topics.size(); ++i) {
        args.AddArg(FormatToString("-zmqpub%shwm=<n>", topics[i]),
                    FormatToString("Set publish %s message high water mark (default: %d)", hwm_texts[i],
                                   DEFAULT_ZMQ_SNDHWM),
                    ANY, Cat::ZMQ);
    }
}

// Registers the options for tests, consistency checks and mempool limits. Most of them carry the
// DEBUG flag; hidden ones sit next to the visible options they are related to.
void RegisterDebugOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    // The consistency default is a yes or no per network, while the options that show it take a
    // number of operations.
    const auto& checks{nets.consistency_checks};
    args.AddArg(
        "-checkblocks=<n>",
        FormatToString("How many blocks to check at startup (default: %u, 0 = all)", DEFAULT_CHECKBLOCKS),
        DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-checklevel=<n>", CheckLevelHelpText(), DEBUG, Cat::DEBUG_TEST);
    // tinyformat prints by the type of the argument, so a bool under %u comes out as 0 or 1. That
    // fits the meaning of the option: 0 is off and 1 is a check at every operation. Only slots 0
    // and 4 are shown, so the text speaks for main and regtest alone. -checkmempool below uses the
    // same two values.
    args.AddArg(
        "-checkblockindex",
        FormatToString("Do a consistency check for the block tree, chainstate, and other validation data "
                       "structures every <n> operations. Use 0 to disable. (default: %u, regtest: %u)",
                       checks[0], checks[4]),
        DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-checkaddrman=<n>",
                FormatToString("Run addrman consistency checks every <n> operations. Use 0 to disable. "
                               "(default: %u)",
                               DEFAULT_ADDRMAN_CONSISTENCY_CHECKS),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-checkmempool=<n>",
                FormatToString("Run mempool consistency checks every <n> transactions. Use 0 to disable. "
                               "(default: %u, regtest: %u)",
                               checks[0], checks[4]),
                DEBUG, Cat::DEBUG_TEST);
    // Removed options stay registered, hidden, so that setting one warns
    // instead of failing the start.
    args.AddArg("-checkpoints", "", ANY, Cat::HIDDEN);
    args.AddArg("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used", DEBUG,
                Cat::DEBUG_TEST);
    args.AddArg("-stopafterblockimport",
                FormatToString("Stop running after importing blocks from disk (default: %u)",
                               DEFAULT_STOPAFTERBLOCKIMPORT),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-stopatheight",
                FormatToString("Stop running after reaching the given height in the main chain (default: %u)",
                               DEFAULT_STOPATHEIGHT),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-limitancestorcount=<n>",
                FormatToString("Do not accept transactions if number of in-mempool ancestors is <n> or more "
                               "(default: %u)",
                               DEFAULT_ANCESTOR_LIMIT),
                DEBUG, Cat::DEBUG_TEST);
    // Treated like -checkpoints above: an empty text and the HIDDEN category. Its count-based
    // sibling just before it is still a listed option. -limitdescendantsize follows the same
    // pattern.
    args.AddArg("-limitancestorsize", "", ANY, Cat::HIDDEN);
    args.AddArg("-limitdescendantcount=<n>",
                FormatToString("Do not accept transactions if any ancestor would have <n> or more in-mempool "
                               "descendants (default: %u)",
                               DEFAULT_DESCENDANT_LIMIT),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-limitdescendantsize", "", ANY, Cat::HIDDEN);
    // The choices come from TestOptionDocs, so a test-only option documented there is listed here
    // without an edit.
    args.AddArg("-test=<option>",
                "Pass a test-only option. Options include : " + JoinWithComma(TestOptionDocs) + ".", DEBUG,
                Cat::DEBUG_TEST);
    // The same constant is printed as default and as maximum, so by this text the option can lower
    // the limit but not raise it. If the two are ever to differ, this needs a second constant.
    args.AddArg(
        "-limitclustercount=<n>",
        FormatToString("Do not accept transactions into mempool which are directly or indirectly "
                       "connected to <n> or more other unconfirmed transactions (default: %u, maximum: %u)",
                       DEFAULT_CLUSTER_LIMIT, DEFAULT_CLUSTER_LIMIT),
        DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-limitclustersize=<n>",
                FormatToString("Do not accept transactions whose virtual size with all in-mempool connected "
                               "transactions exceeds <n> kilovirtualbytes (default: %u)",
                               DEFAULT_CLUSTER_SIZE_LIMIT_KVB),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-capturemessages", "Capture all P2P messages to disk", DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-mocktime=<n>",
                std::string{"Replace actual time with "} + "UNIX epoch time" + " (default: 0)", DEBUG,
                Cat::DEBUG_TEST);
    // The shift by 20 turns bytes into MiB, the unit of the option: 33554432 bytes would show as
    // 32. Anything below a whole MiB is dropped.
    args.AddArg("-maxsigcachesize=<n>",
                FormatToString("Limit sum of signature cache and script execution cache sizes to <n> MiB "
                               "(default: %u)",
                               DEFAULT_MAX_SIG_CACHE_BYTES >> 20),
                DEBUG, Cat::DEBUG_TEST);
    // count() strips the unit from the duration, so the word "seconds" in the text holds only as
    // long as the constant is a duration in seconds.
    args.AddArg("-maxtipage=<n>",
                FormatToString("Maximum tip age in seconds to consider node in initial block download "
                               "(default: %u)",
                               DEFAULT_MAX_TIP_AGE.count()),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-printpriority",
                FormatToString("Log transaction fee rate in %s/kvB when mining blocks (default: %u)",
                               CURRENCY_UNIT, DEFAULT_PRINT_MODIFIED_FEE),
                DEBUG, Cat::DEBUG_TEST);
    // Shown in the debug section but without the DEBUG flag, so it is not reserved for the longer
    // help.
    args.AddArg("-uacomment=<cmt>", "Append comment to the user agent string", ANY, Cat::DEBUG_TEST);
}

// Registers the options that decide which transactions are relayed and at what fee rate. Fee rates
// are given as amounts per kvB.
void RegisterRelayOptions(ArgsManager& args)
{
    args.AddArg(
        "-acceptnonstdtxn",
        FormatToString("Relay and mine \"non-standard\" transactions (test networks only; default: %u)",
                       DEFAULT_ACCEPT_NON_STD_TXN),
        DEBUG, Cat::NODE_RELAY);
    // The default goes through FormatAmount, so it appears as an amount in the currency unit that
    // the text names, and not as the raw integer of the constant. The other fee options here and
    // -blockmintxfee do the same; a new one printed directly would contradict its own unit.
    args.AddArg(
        "-incrementalrelayfee=<amt>",
        FormatToString("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and "
                       "replacement policy. (default: %s)",
                       CURRENCY_UNIT, FormatAmount(DEFAULT_INCREMENTAL_RELAY_FEE)),
        DEBUG, Cat::NODE_RELAY);
    args.AddArg(
        "-dustrelayfee=<amt>",
        FormatToString("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will "
                       "cost more than its value in fees at this fee rate to spend it. (default: %s)",
                       CURRENCY_UNIT, FormatAmount(DUST_RELAY_TX_FEE)),
        DEBUG, Cat::NODE_RELAY);
    // The first %s is fed a fixed string, so the bracket opens as "(regtest only; default: ". The
    // age is converted from a bare count(), which matches the word "hours" only if the constant is
    // a duration in hours. This option belongs to the DEBUG_TEST section, unlike its neighbours.
    args.AddArg("-acceptstalefeeestimates",
                FormatToString("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are "
                               "considered stale if they are %s hours old",
                               "regtest only; ", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES,
                               std::to_string(MAX_FEE_ESTIMATION_FILE_AGE.count())),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg(
        "-bytespersigop",
        FormatToString("Equivalent bytes per sigop in transactions for relay and mining (default: %u)",
                       DEFAULT_BYTES_PER_SIGOP),
        ANY, Cat::NODE_RELAY);
    args.AddArg(
        "-datacarrier",
        FormatToString("Relay and mine data carrier transactions (default: %u)", DEFAULT_ACCEPT_DATACARRIER),
        ANY, Cat::NODE_RELAY);
    args.AddArg(
        "-datacarriersize",
        FormatToString("Relay and mine transactions whose data-carrying raw scriptPubKeys in aggregate are "
                       "of this size or less, allowing multiple outputs (default: %u)",
                       MAX_OP_RETURN_RELAY),
        ANY, Cat::NODE_RELAY);
    // The name is the positive form: switching it off is what stops the relay of such outputs. The
    // same holds for -datacarrier above.
    args.AddArg("-permitbaremultisig",
                FormatToString("Relay transactions creating non-P2SH multisig outputs (default: %u)",
                               DEFAULT_PERMIT_BAREMULTISIG),
                ANY, Cat::NODE_RELAY);
    args.AddArg(
        "-minrelaytxfee=<amt>",
        FormatToString("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining "
                       "and transaction creation (default: %s)",
                       CURRENCY_UNIT, FormatAmount(DEFAULT_MIN_RELAY_TX_FEE)),
        ANY, Cat::NODE_RELAY);
    args.AddArg(
        "-txsendrate=<n>",
        FormatToString("Set the maximum ongoing rate for sending transactions to (inbound) peers (default: "
                       "%u tx/s)",
                       DEFAULT_TX_SEND_RATE),
        DEBUG, Cat::NODE_RELAY);
    args.AddArg(
        "-privatebroadcast",
        FormatToString("EXPERIMENTAL: Broadcast transactions submitted via sendrawtransaction RPC using "
                       "short-lived connections through the Tor or I2P networks, without putting them in "
                       "the mempool first. This provides best-effort concealment of the transaction's "
                       "origin. Transactions submitted through the wallet are not affected by this option "
                       "(default: %u)",
                       DEFAULT_PRIVATE_BROADCAST),
        ANY, Cat::NODE_RELAY);
    args.AddArg(
        "-whitelistforcerelay",
        FormatToString("Add 'forcerelay' permission to whitelisted peers with default permissions. This "
                       "will relay transactions even if the transactions were already in the mempool. "
                       "(default: %d)",
                       DEFAULT_WHITELISTFORCERELAY),
        ANY, Cat::NODE_RELAY);
    // Differs from -whitelistforcerelay in what it grants: this adds 'relay', the other adds
    // 'forcerelay'. Both concern only peers whitelisted with default permissions, so an entry that
    // spells out its permissions is outside both texts.
    args.AddArg(
        "-whitelistrelay",
        FormatToString("Add 'relay' permission to whitelisted peers with default permissions. This will "
                       "accept relayed transactions even when not relaying transactions (default: %d)",
                       DEFAULT_WHITELISTRELAY),
        ANY, Cat::NODE_RELAY);
}

// Registers the options for building block templates. They need no per-network values, so the
// function takes the registry alone.
void RegisterBlockCreationOptions(ArgsManager& args)
{
    args.AddArg("-blockmaxweight=<n>",
                FormatToString("Set maximum block weight (default: %d)", DEFAULT_BLOCK_MAX_WEIGHT), DEBUG,
                Cat::BLOCK_CREATION);
    // Weight set aside here is not available to transactions, so it works against -blockmaxweight:
    // with a maximum of 1000 and a reserve of 100, at most 900 would be left for them.
    args.AddArg("-blockreservedweight=<n>",
                FormatToString("Reserve space for the fixed-size block header plus the largest coinbase "
                               "transaction the mining software may add to the block. (default: %d).",
                               DEFAULT_BLOCK_RESERVED_WEIGHT),
                ANY, Cat::BLOCK_CREATION);
    args.AddArg(
        "-blockmintxfee=<amt>",
        FormatToString("Set lowest fee rate (in %s/kvB) for transactions to be included in block creation. "
                       "(default: %s)",
                       CURRENCY_UNIT, FormatAmount(DEFAULT_BLOCK_MIN_TX_FEE)),
        ANY, Cat::BLOCK_CREATION);
    args.AddArg("-blockversion=<n>", "Override block version to test forking scenarios", DEBUG,
                Cat::BLOCK_CREATION);
}

// Registers the options of the HTTP, REST and JSON-RPC server. It uses the RPC ports, which come
// from the base parameters, and not the P2P ports that the connection group prints.
void RegisterRpcOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    const auto& port{nets.rpc_port};
    args.AddArg("-rest", FormatToString("Accept public REST requests (default: %u)", DEFAULT_REST_ENABLE),
                ANY, Cat::RPC_SERVER);
    args.AddArg(
        "-rpcallowip=<ip>",
        "Allow JSON-RPC connections from specified source. Valid values for <ip> are a single IP (e.g. "
        "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all "
        "ipv4 (0.0.0.0/0), or all ipv6 (::/0). This option can be specified multiple times",
        ANY, Cat::RPC_SERVER);
    // The angle brackets, colon and dollar sign describe the format of the value, and the text is
    // passed on unformatted. One literal ends in "/" with no space on purpose of the join: the
    // reader sees "rpcuser=<USERNAME>/rpcpassword=<PASSWORD>" in one piece.
    args.AddArg(
        "-rpcauth=<userpw>",
        "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> comes in "
        "the format: <USERNAME>:<SALT>$<HASH>. RPC clients connect using rpcuser=<USERNAME>/"
        "rpcpassword=<PASSWORD> arguments. This option can be specified multiple times",
        SENSITIVE, Cat::RPC_SERVER);
    // Takes effect together with -rpcallowip, which is registered above; the port given here wins
    // over -rpcport below. A change to how any of the three behaves touches this text as well.
    args.AddArg(
        "-rpcbind=<addr>[:port]",
        "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server to "
        "untrusted networks such as the public internet! This option is ignored unless -rpcallowip is also "
        "passed. Port is optional and overrides -rpcport. Use [host]:port notation for IPv6. This option "
        "can be specified multiple times (default: 127.0.0.1 and ::1 i.e., localhost)",
        NETWORK, Cat::RPC_SERVER);
    args.AddArg(
        "-rpcdoccheck",
        FormatToString("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect "
                       "(default: %u)",
                       DEFAULT_RPC_DOC_CHECK),
        DEBUG, Cat::RPC_SERVER);
    args.AddArg(
        "-rpccookiefile=<loc>",
        "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. "
        "(default: data dir)",
        ANY, Cat::RPC_SERVER);
    args.AddArg("-rpccookieperms=<readable-by>",
                "Set permissions on the RPC auth cookie file so that it is readable by [owner|group|all] "
                "(default: owner [via umask 0077])",
                ANY, Cat::RPC_SERVER);
    args.AddArg("-rpcmaxconnections=<n>",
                FormatToString("Maximum number of simultaneous RPC connections (default: %d)",
                               DEFAULT_HTTP_MAX_CONNECTIONS),
                ANY, Cat::RPC_SERVER);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", SENSITIVE, Cat::RPC_SERVER);
    // Uses the slots in the same order as -port, but `port` in this function is the RPC array. The
    // identical name in RegisterConnectionOptions stands for the P2P ports, so lines must not be
    // moved between the two functions unchanged.
    args.AddArg(
        "-rpcport=<port>",
        FormatToString("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, "
                       "signet: %u, regtest: %u)",
                       port[0], port[1], port[2], port[3], port[4]),
        NETWORK, Cat::RPC_SERVER);
    args.AddArg("-rpcservertimeout=<n>",
                FormatToString("Timeout during HTTP requests (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT),
                DEBUG, Cat::RPC_SERVER);
    args.AddArg(
        "-rpcthreads=<n>",
        FormatToString("Set the number of threads to service RPC calls (default: %d)", DEFAULT_HTTP_THREADS),
        ANY, Cat::RPC_SERVER);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", SENSITIVE, Cat::RPC_SERVER);
    args.AddArg(
        "-rpcwhitelist=<whitelist>",
        "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> comes in "
        "the format: <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists are set for a given "
        "user, they are set-intersected. See -rpcwhitelistdefault documentation for information on "
        "default whitelist behavior.",
        ANY, Cat::RPC_SERVER);
    // Covers two cases. If some -rpcwhitelist is set, users without an entry get an empty
    // whitelist unless this option is 0. If none is set, whitelists are empty for all users only
    // when this option is 1. Leaving it unset therefore differs from both settings.
    args.AddArg(
        "-rpcwhitelistdefault",
        "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if any "
        "-rpcwhitelist is set, the rpc server acts as if all rpc users are subject to empty-unless-"
        "otherwise-specified whitelists. If rpcwhitelistdefault is set to 1 and no -rpcwhitelist is set, "
        "rpc server acts as if all rpc users are subject to empty whitelists.",
        ANY, Cat::RPC_SERVER);
    args.AddArg("-rpcworkqueue=<n>",
                FormatToString("Set the maximum depth of the work queue to service RPC calls (default: %d)",
                               DEFAULT_HTTP_WORKQUEUE),
                DEBUG, Cat::RPC_SERVER);
    // The text states no default, so the help gives no hint of what applies when the option is
    // left out.
    args.AddArg("-server", "Accept command line and JSON-RPC commands", ANY, Cat::RPC_SERVER);
}

} // namespace

// Takes the memory size as an optional and passes it on unchanged, so the choice for an unknown
// size is left to DefaultDbCacheBytes. Nothing is queried here: the same argument gives the same
// text.
std::string DbCacheHelpText(std::optional<size_t> total_memory)
{
    // Both sizes are held in bytes and shifted to MiB: 4194304 would show as 4. Fractions of a MiB
    // are cut off, so the shown default can be slightly below the real one.
    return FormatToString(
        "Maximum database cache size <n> MiB (minimum %d, default: %d). Make sure you have enough "
        "RAM. In addition, unused memory allocated to the mempool is shared with this cache (see "
        "-maxmempool).",
        MIN_DB_CACHE_BYTES >> 20, DefaultDbCacheBytes(total_memory) >> 20);
}

// Registers the complete set in one pass, helped by functions from elsewhere for the help,
// logging, chain and wallet options. `can_listen_ipc` is a property of the program, passed in by
// the caller; it decides whether -ipcbind exists at all.
void RegisterDaemonOptions(ArgsManager& args, bool can_listen_ipc)
{
    RegisterHelpOptions(args);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ANY, Cat::DEBUG_TEST);
    init::RegisterLoggingOptions(args);

    // Read once and shared by the four groups that print network values. It runs before
    // RegisterChainOptions, so the parameters are built from a registry that this function has not
    // yet given the chain options.
    const NetworkDefaults nets{ReadNetworkDefaults(args)};
    // Names that are accepted but have no help text. The list is not const because further names
    // are appended below, depending on the program.
    std::vector<std::string> hidden_args{
        "-dbcrashratio", "-forcecompactdb",   "-choosedatadir", "-lang=<lang>",
        "-min",          "-resetguisettings", "-splash",        "-uiplatform"};

    RegisterGeneralOptions(args, nets);
    RegisterConnectionOptions(args, nets);
    // Adds the wallet options through the hooks in place at this moment. The same hooks are asked
    // again near the end about -signer, so they must not change while this function runs.
    node::WalletInitHooks().RegisterWalletOptions(args);
    RegisterZmqOptions(args);
    RegisterDebugOptions(args, nets);
    RegisterChainOptions(args);
    RegisterRelayOptions(args);
    RegisterBlockCreationOptions(args);
    RegisterRpcOptions(args, nets);

    // Without IPC support the option is neither listed nor added to the hidden names, so it is not
    // registered here at all.
    if (can_listen_ipc) {
        args.AddArg(
            "-ipcbind=<address>",
            "Bind to Unix socket address and listen for incoming connections. Valid address values are "
            "\"unix\" to listen on the default path, <datadir>/node.sock, or \"unix:/custom/path\" to "
            "specify a custom path. Can be specified multiple times to listen on multiple paths. Default "
            "behavior is not to listen on any path.",
            ANY, Cat::IPC);
    }

    // The signer command reads -signer; the wallet registers it with its
    // help text when the program has one, otherwise it is accepted
    // unlisted.
    if (!node::WalletInitHooks().IsWalletAvailable()) hidden_args.emplace_back("-signer");
    // Added whatever the wallet situation is, unlike -signer just above.
    hidden_args.emplace_back("-daemon");
    hidden_args.emplace_back("-daemonwait");
    // Has to stay after the last append: a name added to the vector later would not reach the
    // registry.
    args.RegisterHiddenArgs(hidden_args);
}
