/*
 * Judges the start options before the node opens anything, and turns some of them into
 * process-wide values. AppInitParameterInteraction runs the checks in a fixed order; each one
 * reports its own error through Fail and returns false, which ends the sequence, while doubtful
 * but harmless settings only produce warnings. Accepted values are left in the globals below and
 * in the connect timeout, bytes-per-sigop and mock clock settings, so a refused start may already
 * have changed some of them. The blocks folder is only looked at during these checks;
 * MakeBlocksDirectory is the separate, later step that creates it.
 */
#include <node/init/parameter_validation.h>

#include <common/blockfilter/blockfilter.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/options/secret_option_words.h>
#include <common/policy/policy.h>
#include <common/script/quoted_input.h>
#include <common/startup/logging_init.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/blockstorage/storage_options.h>
#include <node/http/server.h>
#include <node/init/wallet_hooks.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/notifications.h>
#include <node/kernel/ui_interface.h>
#include <node/mempool/mempool_args.h>
#include <node/mempool/mempool_options.h>
#include <node/mining/block_assembly_options.h>
#include <node/net/connect.h>
#include <node/validation/chainstatemanager_args.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/option_docs.h>
#include <util/strings/string.h>
#include <util/time/time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The checks below only ever add bits to this, through AddService, and do not reset it first.
NodeServices g_local_services{NodeServices(NODE_NETWORK_LIMITED | NODE_WITNESS)};
std::set<BlockFilterType> g_enabled_filter_types;
// Written by PlanFileDescriptors: what the system grants, but at most MAX_NODE_FDS.
int g_available_fds{0};
// The peer connections that fit into the descriptor budget, which can be fewer than
// -maxconnections asks for.
int g_max_connections{0};
// Zero until ApplyTimeouts has stored the value of -peertimeout, which it accepts only when
// positive.
std::chrono::seconds g_peer_connect_timeout{0};

namespace {

/** Whether an unknown section's name may be shown: a slip of a chain's
 *  name ("regtst"), or a plain lower-case word that is no secret option's
 *  name run into more. A password pasted between brackets
 *  ("[rpcpassword=pw]", "[q8Zr3V==]") is shown by its length. */
bool MayShowSectionName(std::string_view name)
{
    // The number of edits allowed depends on the length of the chain's name, not on that of the
    // typed text.
    for (const std::string_view chain : {"main", "test", "testnet4", "signet", "regtest"}) {
        if (EditDistance(name, chain) <= SlipEditsAllowed(chain.size())) return true;
    }
    // A digit, a capital or a sign such as '=' is enough to fail this test, and so is an empty
    // name.
    const bool plain_word{!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '_';
    })};
    // The dash is put in front so that the section name is read the way an option would be, which
    // finds a secret option's name even with more letters run into it.
    return plain_word && !ReadSecretOptionStart("-" + std::string{name});
}

using tinyformat::FormatBilingual;
using tinyformat::FormatToString;
using namespace node;

//! The descriptors the node itself needs besides its sockets.
constexpr int64_t MIN_NODE_FDS{9};
//! The descriptor budget the node plans with, whatever the system allows.
constexpr int MAX_NODE_FDS{1024};

// The three overloads pass on the result of ReportInitError, so that a check can report and stop
// in one return statement.
bool Fail(const bilingual_str& message) { return ReportInitError(message); }
bool Fail(const std::string& message) { return ReportInitError(BilingualFromText(message)); }
// The source note is appended to the message as it is, so an empty note leaves the message
// unchanged.
bool Fail(bilingual_str message, const std::string& source)
{
    message += BilingualFromText(source);
    return ReportInitError(message);
}
//! Fails with the settings-file members named that hold the values of
//! `options` the message names by their bare names (the console names those
//! it names with their '-').
bool FailNamingSources(const ArgsManager& args, bilingual_str message,
                       const std::vector<std::string>& options)
{
    // The notes must be looked up before the next line moves the message away.
    const std::string notes{args.ValueSourceNotes(message.untranslated, options)};
    return Fail(std::move(message), notes);
}

// The bitwise OR of two enum values yields an integer, hence the cast. Adding a flag that is
// already set changes nothing.
void AddService(NodeServices flag) { g_local_services = NodeServices(g_local_services | flag); }

// These options are no longer acted on, so giving one is a reason to tell the user but not to
// stop: nothing is returned and the start goes on.
void WarnRemovedOptions(const ArgsManager& args)
{
    if (args.IsOptionSet("-checkpoints")) {
        ReportInitWarning(BilingualFromLiteral(TranslatableLiteral{
            "Option '-checkpoints' is set but checkpoints were removed. This option has no effect."}));
    }
    if (args.IsOptionSet("-limitancestorsize")) {
        ReportInitWarning(BilingualFromLiteral(
            TranslatableLiteral{"Option '-limitancestorsize' is given but ancestor size limits have been "
                                "replaced with cluster size "
                                "limits (see -limitclustersize). This option has no effect."}));
    }
    if (args.IsOptionSet("-limitdescendantsize")) {
        ReportInitWarning(BilingualFromLiteral(
            TranslatableLiteral{"Option '-limitdescendantsize' is given but descendant size limits have been "
                                "replaced with cluster "
                                "size limits (see -limitclustersize). This option has no effect."}));
    }
}

/** The ZeroMQ high-water marks are 32-bit socket options: a value that
 *  does not fit is refused rather than cut to its low bits. */
bool CheckZmqHighWaterMarks(const ArgsManager& args)
{
    // Cutting to 32 bits would quietly turn 4294967297 into 1, so the value is compared as a
    // 64-bit number first.
    constexpr int64_t MAX_HWM{std::numeric_limits<int32_t>::max()};
    for (const char* topic : {"hashblock", "hashtx", "rawblock", "rawtx", "sequence"}) {
        // The topic is placed inside the option name: "hashtx" gives -zmqpubhashtxhwm.
        const std::string name{FormatToString("-zmqpub%shwm", topic)};
        if (!args.IsOptionSet(name)) continue;
        const int64_t hwm{args.GetInt64Option(name, DEFAULT_ZMQ_SNDHWM)};
        if (hwm < 0 || hwm > MAX_HWM) {
            return Fail(FormatToString("%s=%d is out of range (0 to %d)", name, hwm, MAX_HWM));
        }
    }
    return true;
}

/** Fills g_enabled_filter_types from -blockfilterindex: "1" or no value
 *  enables every type, "0" none, otherwise each value names one type. */
bool ReadBlockFilterTypes(const ArgsManager& args)
{
    // Starting from an empty set keeps types of an earlier call from surviving, and makes "0" mean
    // none.
    g_enabled_filter_types.clear();
    // This single value decides between all, none and a list; only the last case goes on to read
    // every value given.
    const std::string value{args.GetStringOption("-blockfilterindex", DEFAULT_BLOCKFILTERINDEX)};
    if (value.empty() || value == "1") {
        g_enabled_filter_types = AllBlockFilterTypes();
        return true;
    }
    if (value == "0") return true;
    for (const std::string& name : args.GetStringOptionList("-blockfilterindex")) {
        BlockFilterType filter_type;
        if (!BlockFilterTypeFromName(name, filter_type)) {
            return Fail(FormatBilingual(TranslatableFormat{"Unknown -blockfilterindex value %s."},
                                        QuoteWord(name, InputQuotes::Bare)));
        }
        // Naming the same type twice has no further effect, since the set holds it once.
        g_enabled_filter_types.insert(filter_type);
    }
    return true;
}

// Options that apply only inside a network's own section are errors, while unknown section names
// are merely warned about. Both are gathered first, so that the user sees every misplaced option
// or every odd section in one report.
bool CheckNetworkSections(const ArgsManager& args, ChainType chain)
{
    bilingual_str errors;
    const std::string network{ChainTypeName(chain)};
    for (const std::string& name : args.GetDefaultSectionOnlyOptions()) {
        // Each line that gave it, so that the user can find and move it.
        std::string places;
        // Empty places add nothing and the others are joined by commas, with none in front of the
        // first: "x", "" and "y" give "x,y". The message puts this text directly after the option
        // name, so any space between them has to come from the place itself.
        for (const std::string& place : args.DefaultSectionValuePlaces(name))
            places += place.empty() ? place : (places.empty() ? "" : ",") + place;
        errors += FormatBilingual(
            TranslatableFormat{"Config setting for %s%s only applied on %s network when in [%s] "
                               "section."},
            name, places, network, network);
        errors += BilingualFromText("\n");
    }
    // Misplaced options end the check here, before the unknown sections are looked at.
    if (!errors.untranslated.empty()) return Fail(errors);

    bilingual_str warnings;
    for (const ConfigSectionRecord& section : args.GetUnknownSections()) {
        warnings += BilingualFromText(FormatToString("%s:%i ", section.file, section.line));
        // A section the node does not know is the user's text, whatever was
        // pasted between the brackets or before a "." of an option's name:
        // it is judged by all the user typed there.
        const std::string_view typed{section.typed.empty() ? section.name : section.typed};
        warnings += FormatBilingual(TranslatableFormat{"Section [%s] is not recognized."},
                                    MayShowSectionName(section.name)
                                        ? QuoteWordPiece(section.name, typed, InputQuotes::Bare)
                                        : NameByLength(section.name));
        warnings += BilingualFromText("\n");
    }
    if (!warnings.untranslated.empty()) ReportInitWarning(warnings);
    return true;
}

// Refuses combinations of options that contradict each other, for pruning and DNS seeding as well
// as for listening. `binds` is the number of -bind and -whitebind values together.
bool CheckListenOptions(const ArgsManager& args, size_t binds)
{
    // Any value but 0 counts as pruning here. The messages below say "Prune mode" rather than
    // -prune, so the option is passed along for its source to be found.
    if (args.GetInt64Option("-prune", 0) != 0) {
        if (args.GetBoolOption("-txindex", DEFAULT_TXINDEX)) {
            return FailNamingSources(
                args, BilingualFromLiteral(TranslatableLiteral{"Prune mode is incompatible with -txindex."}),
                {"-prune"});
        }
        if (args.GetBoolOption("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
            return FailNamingSources(args,
                                     BilingualFromLiteral(TranslatableLiteral{
                                         "Prune mode is incompatible with -txospenderindex."}),
                                     {"-prune"});
        }
        // Rebuilding the chain state reads the block files on disk, and pruning deletes old ones.
        if (args.GetBoolOption("-reindex-chainstate", false)) {
            return FailNamingSources(
                args,
                BilingualFromLiteral(TranslatableLiteral{
                    "Prune mode is incompatible with -reindex-chainstate. Use full -reindex "
                    "instead."}),
                {"-prune"});
        }
    }
    // -dnsseed may be off through a derived default as well as by the user's hand: -connect with
    // -forcednsseed ends here too once the parameter interaction has run.
    if (args.GetBoolOption("-forcednsseed", DEFAULT_FORCEDNSSEED) &&
        !args.GetBoolOption("-dnsseed", DEFAULT_DNSSEED)) {
        return Fail(BilingualFromLiteral(
            TranslatableLiteral{"Cannot set -forcednsseed to true when setting -dnsseed to false."}));
    }
    const bool listen{args.GetBoolOption("-listen", DEFAULT_LISTEN)};
    // The interaction rules make -listen default to 1 when a bind is given, so after them this
    // catches an explicit -listen=0.
    if (binds > 0 && !listen) return Fail("Cannot set -bind or -whitebind together with -listen=0");
    if (!listen && args.GetBoolOption("-listenonion", DEFAULT_LISTEN_ONION)) {
        return Fail("Cannot set -listen=0 together with -listenonion=1");
    }
    return true;
}

// Splits the file descriptors between the fixed needs of the node, the RPC server and the peers,
// and lets the peers give way when there are too few. With -server=0, no binds, no private
// broadcast and 125 peers, 0 + 1 + 9 + 0 = 10 are required and 135 requested; if 100 are
// available, g_max_connections becomes 90 and a warning says so.
bool PlanFileDescriptors(const ArgsManager& args, size_t binds)
{
    int64_t max_connections{args.GetInt64Option("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS)};
    if (max_connections < 0) return Fail("-maxconnections must be greater or equal than zero");
    // Too high a number is lowered with a warning, not refused, and the lowered value is the one
    // used in the sums below.
    if (max_connections > MAX_PEER_CONNECTIONS_LIMIT) {
        ReportInitWarning(FormatBilingual(TranslatableFormat{"Reducing -maxconnections from %d to %d."},
                                          max_connections, MAX_PEER_CONNECTIONS_LIMIT));
        max_connections = MAX_PEER_CONNECTIONS_LIMIT;
    }
    const int64_t private_broadcast{args.GetBoolOption("-privatebroadcast", DEFAULT_PRIVATE_BROADCAST)
                                        ? MAX_PRIVATE_BROADCAST_CONNECTIONS
                                        : 0};
    int64_t rpc_connections{args.GetInt64Option("-rpcmaxconnections", DEFAULT_HTTP_MAX_CONNECTIONS)};
    if (rpc_connections < 1) {
        return Fail("-rpcmaxconnections must be greater than zero. Use -server=0 to disable HTTP.");
    }
    int64_t rpc_binds{0};
    if (args.GetBoolOption("-server", false)) {
        // At least two listening sockets are reserved for the RPC server, even with one -rpcbind
        // or none.
        rpc_binds = std::max<int64_t>(static_cast<int64_t>(args.GetStringOptionList("-rpcbind").size()), 2);
    } else {
        // Without a server no RPC connection can take a descriptor, so the configured number drops
        // out of the budget.
        rpc_connections = 0;
    }
    const int64_t bind_slots{std::max<int64_t>(static_cast<int64_t>(binds), 1)};
    // Every term but the RPC connections is at most a few thousand here, so
    // once those fit in 32 bits the sums cannot overflow.
    constexpr int64_t MAX_REQUEST{std::numeric_limits<int32_t>::max()};
    // The order of the two tests matters: a huge RPC value must be rejected before it is added to
    // anything. 2147483647 passes the first test but fails the second, as at least 10 more is
    // added. What gets through also fits the cast to int below.
    if (rpc_connections > MAX_REQUEST ||
        rpc_binds + bind_slots + MIN_NODE_FDS + rpc_connections + max_connections + private_broadcast >
            MAX_REQUEST) {
        return Fail("Too many file descriptors requested. Try lower values for -rpcmaxconnections or "
                    "-maxconnections, or fewer settings of -rpcbind, -bind and -whitebind");
    }
    const int64_t min_required{rpc_binds + bind_slots + MIN_NODE_FDS + rpc_connections};
    const int64_t requested{min_required + max_connections + private_broadcast};
    // The system is asked for the full number, but the result is capped: a request for 1100 leaves
    // at most 1024 to plan with.
    g_available_fds = std::min(RaiseFileDescriptorLimit(static_cast<int>(requested)), MAX_NODE_FDS);
    // Below this number the node could not run even with no peers at all, so lowering the peer
    // count would not help.
    if (g_available_fds < min_required) {
        return Fail(
            FormatBilingual(TranslatableFormat{"Not enough file descriptors available. %d available, %d "
                                               "required."},
                            g_available_fds, min_required));
    }
    // When the shortage comes with an RPC limit above the default, the user is asked to lower that
    // limit instead of losing peers to it.
    if (g_available_fds < requested && rpc_connections > DEFAULT_HTTP_MAX_CONNECTIONS) {
        return Fail(FormatBilingual(TranslatableFormat{"Not enough file descriptors available. Try reducing "
                                                       "-rpcmaxconnections or using the default value of %d"},
                                    DEFAULT_HTTP_MAX_CONNECTIONS));
    }
    // The difference cannot be negative, because fewer than min_required descriptors has already
    // been refused.
    g_max_connections = static_cast<int>(std::min<int64_t>(max_connections, g_available_fds - min_required));
    if (g_max_connections < max_connections) {
        ReportInitWarning(FormatBilingual(
            TranslatableFormat{"Reducing -maxconnections from %d to %d, because of system limitations."},
            max_connections, g_max_connections));
    }
    return true;
}

/** The password travels inside one line of the Tor control protocol; a line
 *  end (or a NUL, which ends the text early) would let it carry commands. */
bool CheckTorPassword(const ArgsManager& args)
{
    const std::string password{args.GetStringOption("-torpassword", "")};
    // The length is given explicitly because the NUL is one of the characters searched for; a view
    // made from the bare literal would end before it.
    if (password.find_first_of(std::string_view{"\r\n\0", 3}) == std::string::npos) return true;
    return Fail("-torpassword must not contain a carriage return, a line feed or a NUL character");
}

bool ApplyTimeouts(const ArgsManager& args)
{
    const int64_t timeout{args.GetInt64Option("-timeout", DEFAULT_CONNECT_TIMEOUT)};
    // Tested before the value is narrowed to int. Zero and negative values are not errors: they
    // select the default.
    if (timeout > std::numeric_limits<int>::max()) {
        return Fail(FormatToString("-timeout=%d is too large (at most %d milliseconds)", timeout,
                                   std::numeric_limits<int>::max()));
    }
    g_connect_timeout = timeout <= 0 ? DEFAULT_CONNECT_TIMEOUT : static_cast<int>(timeout);

    const int64_t peer_timeout{args.GetInt64Option("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT)};
    // Here zero and below are refused, unlike for -timeout. The message names the option without
    // its dash, which is why it is listed for the source lookup.
    if (peer_timeout <= 0) {
        return FailNamingSources(args, BilingualFromText("peertimeout must be a positive integer."),
                                 {"-peertimeout"});
    }
    g_peer_connect_timeout = std::chrono::seconds{peer_timeout};
    return true;
}

bool ApplyPolicyAndTime(const ArgsManager& args)
{
    // The current value serves as the default, so leaving the option out changes nothing. The
    // range test, 0 to 4294967295, makes the cast below lossless.
    const int64_t bytes_per_sigop{args.GetInt64Option("-bytespersigop", g_bytes_per_sigop)};
    if (bytes_per_sigop < 0 || bytes_per_sigop > std::numeric_limits<uint32_t>::max()) {
        return Fail(FormatToString("-bytespersigop=%d is out of range (0 to %u)", bytes_per_sigop,
                                   std::numeric_limits<uint32_t>::max()));
    }
    g_bytes_per_sigop = static_cast<uint32_t>(bytes_per_sigop);

    // The clock is touched only if the option was given, so an ordinary start keeps the real time.
    if (args.IsOptionSet("-mocktime")) {
        const int64_t mock_time{args.GetInt64Option("-mocktime", 0)};
        // A negative mock time would trip the clock's own check.
        if (mock_time < 0) return Fail(FormatToString("-mocktime=%d must not be negative", mock_time));
        // Nor one past what the clock holds in nanoseconds, which would trip
        // the same check.
        if (mock_time > MAX_MOCK_TIME.count()) {
            return Fail(FormatToString("-mocktime=%d is out of range (0 to %d)", mock_time, MAX_MOCK_TIME.count()));
        }
        SetMockTime(std::chrono::seconds{mock_time});
    }
    if (args.GetBoolOption("-peerbloomfilters", DEFAULT_PEERBLOOMFILTERS)) AddService(NODE_BLOOM);
    return true;
}

// Keeps options meant for testing away from the networks they must not affect. -test is limited to
// regtest, while the two consensus-related options are refused on mainnet alone.
bool CheckTestOptions(const ArgsManager& args, ChainType chain)
{
    const std::vector<std::string> tests{args.GetStringOptionList("-test")};
    if (!tests.empty()) {
        if (chain != ChainType::Regtest) return Fail("-test=<option> can only be used with regtest");
        for (const std::string& value : tests) {
            // Each documentation entry is compared up to its first " (": an entry "abc (some
            // text)" matches the value "abc". An entry without that mark is compared whole, as
            // find then returns npos.
            const bool known{
                std::any_of(TestOptionDocs.begin(), TestOptionDocs.end(),
                            [&](const std::string& doc) { return doc.substr(0, doc.find(" (")) == value; })};
            // An unknown name is only warned about, and the remaining values are still looked at.
            if (!known) {
                ReportInitWarning(
                    FormatBilingual(TranslatableFormat{"Unrecognised option %s provided in -test=<option>."},
                                    QuoteWord(value, InputQuotes::Double)));
            }
        }
    }
    if (chain == ChainType::Main) {
        if (args.IsOptionSet("-testactivationheight")) {
            return Fail(BilingualFromLiteral(
                TranslatableLiteral{"The -testactivationheight option may not be used on mainnet."}));
        }
        if (args.IsOptionSet("-vbparams")) {
            return Fail(BilingualFromLiteral(
                TranslatableLiteral{"The -vbparams option may not be used on mainnet."}));
        }
    }
    return true;
}

//! Fills throw-away copies of the component options so that their errors
//! are reported before anything is opened.
bool DryRunComponentOptions(const ArgsManager& args)
{
    // All the objects filled from here on are local and dropped on return; only whether their
    // options could be read matters. The real ones have to be filled again by the code that uses
    // them.
    const CChainParams& chainparams{GetChainParams()};
    kernel::Notifications notifications;
    const fs::path data_dir{args.GetNetworkDataDir()};
    ChainstateManager::Options chainman_opts{.datadir = data_dir};
    // Options whose refusals name them without their '-'.
    if (auto result{node::ApplyArgsManOptions(args, data_dir, chainman_opts)}; !result) {
        return FailNamingSources(args, util::ResultErrorMessage(result), {"-assumevalid"});
    }
    // The options refer to `notifications`, which therefore has to be declared before them and
    // outlive them. No database is opened with these parameters, so a cache size of 0 is enough.
    node::BlockManagerOpts blockman_opts{
        .chainparams = chainparams,
        // Not made here: only its place is judged before the start makes it.
        .blocks_path = args.BlocksDirPath(),
        .notifications = notifications,
        .tree_db_params = DBParams{.path = BlockTreeDirectory(data_dir), .cache_size = 0},
    };
    if (auto result{node::ApplyArgsManOptions(args, blockman_opts)}; !result)
        return FailNamingSources(args, util::ResultErrorMessage(result), {"-prune"});

    // Last of the three, so an error in the chain state or block storage options is reported ahead
    // of one in the mempool's.
    kernel::MemPoolOptions mempool_opts;
    if (auto result{ApplyArgsManOptions(args, chainparams, mempool_opts)}; !result) {
        return FailNamingSources(args, util::ResultErrorMessage(result),
                                 {"-limitclustersize", "-limitclustercount"});
    }
    return true;
}

} // namespace

// Belongs after AppInitParameterInteraction, which reports an unusable -blocksdir without creating
// anything.
bool MakeBlocksDirectory(const ArgsManager& args)
{
    try {
        // Called for its effect on the disk; the returned path is not needed. Only filesystem
        // errors become a start-up message, and other exceptions pass through to the caller.
        args.GetBlocksDir();
    } catch (const fs::filesystem_error& e) {
        // The folder cannot be created: named with the cause, as the data
        // directory is.
        return Fail(BilingualFromText(
            FolderCreationErrorText("blocks directory", e.path1(), e.code(), "-blocksdir")));
    }
    return true;
}

// Returns false as soon as one check has failed, with the error already reported, so the caller
// need not add a message. The order is part of the behaviour: it decides which of several errors
// the user sees, and some steps use what earlier ones stored.
bool AppInitParameterInteraction(const ArgsManager& args)
{
    WarnRemovedOptions(args);
    if (!CheckZmqHighWaterMarks(args)) return false;

    // This can throw, and nothing here catches it, so the chain choice should have been found
    // valid before this call.
    const ChainType chain{args.GetChainTypeOrThrow()};
    if (chain == ChainType::Signet) {
        LogAtInfo("Signet derived magic (message start): %s\n", BytesToHex(GetChainParams().MessageStart()));
    }
    if (!CheckNetworkSections(args, chain)) return false;
    if (chain == ChainType::Testnet) {
        LogAtInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. "
                  "Consider switching to testnet4.\n");
    }

    // Only judged here: the folder is made once the checks of its place
    // passed (MakeBlocksDirectory), so that a refused start leaves nothing
    // in a place the node may not use.
    fs::path blocks_dir;
    try {
        blocks_dir = args.BlocksDirPath();
    } catch (const fs::filesystem_error& e) {
        return Fail(BilingualFromText(
            FolderCreationErrorText("blocks directory", e.path1(), e.code(), "-blocksdir")));
    }
    // An empty path stands for a configured folder that cannot be used. The code below only works
    // out which of two messages fits: something other than a folder is there, or nothing is.
    if (blocks_dir.empty()) {
        const std::string text{args.GetStringOption("-blocksdir", "")};
        const fs::path configured{args.GetPathOption("-blocksdir")};
        // The messages speak of the "blocks directory" and not of -blocksdir, so the note on where
        // the value came from is fetched by option name.
        const std::string source{args.ValueSourceNote("-blocksdir")};
        // The configured path may be relative, so it is made absolute before the disk is asked
        // about it.
        if (!configured.empty() && fs::IsExistingNonDirectory(fs::absolute(configured))) {
            return Fail(
                FormatBilingual(TranslatableFormat{"Specified blocks directory \"%s\" is not a directory."},
                                text),
                source);
        }
        return Fail(
            FormatBilingual(TranslatableFormat{"Specified blocks directory \"%s\" does not exist."}, text),
            source);
    }

    // Has to run before the -peerblockfilters test below, which looks into the set filled here.
    if (!ReadBlockFilterTypes(args)) return false;
    if (args.GetBoolOption("-v2transport", DEFAULT_V2_TRANSPORT)) AddService(NODE_P2P_V2);
    if (args.GetBoolOption("-peerblockfilters", DEFAULT_PEERBLOCKFILTERS)) {
        // Peers are served from the basic filter index alone.
        if (!g_enabled_filter_types.contains(BlockFilterType::Basic)) {
            return Fail(BilingualFromLiteral(
                TranslatableLiteral{"Cannot set -peerblockfilters without -blockfilterindex."}));
        }
        // Announced only once the basic index is known to be enabled, so the service bit is not
        // offered without the data behind it.
        AddService(NODE_COMPACT_FILTERS);
    }

    // Both kinds of bind count alike, as each needs -listen and a descriptor of its own.
    const size_t binds{args.GetStringOptionList("-bind").size() +
                       args.GetStringOptionList("-whitebind").size()};
    if (!CheckListenOptions(args, binds)) return false;
    if (!PlanFileDescriptors(args, binds)) return false;

    if (auto result{init::SetLoggingCategories(args)}; !result) return Fail(util::ResultErrorMessage(result));
    if (auto result{init::ApplyLoggingLevels(args)}; !result) return Fail(util::ResultErrorMessage(result));

    if (!CheckTorPassword(args)) return false;
    if (!ApplyTimeouts(args)) return false;
    // The block-creation options are read again, and kept, when the
    // chainstate is loaded; here only a bad value stops the start.
    if (auto result{node::BlockAssemblyOptionsFromArgs(args)}; !result) {
        return Fail(util::ResultErrorMessage(result));
    }
    // Runs after the checks above because it may set the mock clock, an effect that reaches beyond
    // option values.
    if (!ApplyPolicyAndTime(args)) return false;
    if (!CheckTestOptions(args, chain)) return false;
    // The wallet's options are judged through a hook, which can stop the start like the checks
    // around it.
    if (!node::WalletInitHooks().ParameterInteraction()) return false;
    return DryRunComponentOptions(args);
}
