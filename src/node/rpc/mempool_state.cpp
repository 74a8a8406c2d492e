// The mempool's state and its file: getmempoolinfo (the state object that
// REST serves too), savemempool and importmempool.
#include <node/rpc/mempool.h>
#include <node/rpc/mempool_commands.h>

#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <compat/files.h>
#include <node/interfaces/node_context.h>
#include <node/mempool/mempool_persist.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Type = RPCResult::Type;

//! Opens only regular files: a FIFO or a device named by the caller would
//! otherwise hold an RPC worker forever in the open or the reads.
/** Opens a file to import, refusing anything but a regular file (a pipe or
 *  a device would block the worker or never end); empty with `why` set to
 *  the cause, which is logged too. */
std::FILE* OpenImportFile(const fs::path& path, std::string& why)
{
    // A null handle means refusal, with the cause already in `why`. Otherwise the caller owns the
    // open file and must close it, as nothing in this function does.
    std::FILE* file{compat::OpenRegularFileForReading(fs::PathToUtf8(path), why)};
    // errno is copied before anything else runs, because the path conversion and the logging below
    // may overwrite it.
    const int open_errno{errno};
    if (!file) {
        LogAtInfo("Mempool import of %s refused: %s\n", fs::PathToUtf8(path), why);
        // Only this cause stands for a failed open, so only it gets the system's text in
        // parentheses. The comparison depends on the exact wording that OpenRegularFileForReading
        // puts into `why`: if that text changes, the detail drops out without any error. The
        // addition comes after the log line, so it reaches the RPC caller and not the log. An
        // errno of 0 adds nothing, since it names no error.
        if (why == "cannot open it" && open_errno != 0) why += " (" + SystemErrorText(open_errno) + ")";
    }
    return file;
}

//! A member of the import options: its default when null, else a boolean.
bool ImportFlag(const UniValue& options, std::string_view key, bool def)
{
    const UniValue& value{options.lookup_key(key)};
    if (value.is_null()) return def;
    // A value that is present has to be a real boolean. A number such as 1 or the text "true" is
    // refused rather than converted, so a mistyped flag cannot quietly switch on the metadata of a
    // file.
    value.require_type(UniValue::JBOOL);
    return value.read_bool();
}

} // namespace

// Builds the whole answer in one pass over the pool and its options. The keys have to stay in step
// with the result list that getmempoolinfo declares, so a member added here needs an entry there
// too.
UniValue DescribeMempoolInfo(const CTxMemPool& pool)
{
    // Held until the object is complete, so that count, sizes, fees and fee rates describe the
    // same moment. Without it a transaction arriving midway could be counted in `size` and be
    // absent from `total_fee`.
    LockGuard lock{pool.m_mutex};
    const kernel::MemPoolOptions& opts{pool.Options()};
    UniValue info{UniValue::JOBJ};
    info.append_pair("loaded", pool.InitialLoadFinished());
    info.append_pair("size", static_cast<uint64_t>(pool.size()));
    info.append_pair("bytes", pool.GetTotalTxSize());
    info.append_pair("usage", pool.EstimatedMemoryUsage());
    info.append_pair("total_fee", AmountToUniValue(pool.GetTotalFee()));
    info.append_pair("maxmempool", opts.size_limit_bytes);
    // The rolling minimum is worked out against the configured size limit, the same figure
    // reported as `maxmempool`.
    const CFeeRate rolling{pool.RollingMinimumFeeRate(static_cast<uint64_t>(opts.size_limit_bytes))};
    // The effective floor is the larger of the two rates. With a relay minimum of 1000 per kvB, a
    // rolling rate of 500 gives 1000 and one of 3000 gives 3000. The reference binds to one of two
    // objects that both outlive its use, so nothing is copied.
    const CFeeRate& floor{rolling < opts.min_relay_fee_rate ? opts.min_relay_fee_rate : rolling};
    info.append_pair("mempoolminfee", AmountToUniValue(floor.FeePerKvb()));
    info.append_pair("minrelaytxfee", AmountToUniValue(opts.min_relay_fee_rate.FeePerKvb()));
    info.append_pair("incrementalrelayfee", AmountToUniValue(opts.incremental_relay_fee_rate.FeePerKvb()));
    info.append_pair("unbroadcastcount", static_cast<uint64_t>(pool.GetUnbroadcastTxs().size()));
    info.append_pair("permitbaremultisig", opts.allow_bare_multisig);
    // An unset limit is reported as 0, the same figure as a limit of zero bytes.
    info.append_pair("maxdatacarriersize", static_cast<uint64_t>(opts.datacarrier_limit.value_or(0)));
    info.append_pair("limitclustercount", static_cast<uint64_t>(opts.cluster_limits.max_cluster_count));
    info.append_pair("limitclustersize", opts.cluster_limits.max_cluster_vsize);
    info.append_pair("optimal", pool.Graph().ImproveLinearizations(0));
    // The value is a constant and not read from the options. The key appears only when the
    // deprecated feature is switched on, under the same condition as its entry in the declared
    // result.
    if (IsDeprecatedRPCFeatureEnabled("fullrbf")) info.append_pair("fullrbf", true);
    return info;
}

RPCMethod getmempoolinfo()
{
    std::vector<RPCResult> members{
        {Type::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
        {Type::NUM, "size", "Current tx count"},
        {Type::NUM, "bytes",
         "Sum of all virtual transaction sizes as defined in VIP 141. Differs from actual serialized size "
         "because witness data is discounted"},
        {Type::NUM, "usage", "Total memory usage for the mempool"},
        {Type::AMOUNT, "total_fee",
         "Total fees for the mempool in " + CURRENCY_UNIT +
             ", ignoring modified fees through prioritisetransaction"},
        {Type::NUM, "maxmempool", "Maximum memory usage for the mempool"},
        {Type::AMOUNT, "mempoolminfee",
         "Minimum fee rate in " + CURRENCY_UNIT +
             "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
        {Type::AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
        {Type::AMOUNT, "incrementalrelayfee",
         "minimum fee rate increment for mempool limiting or replacement in " + CURRENCY_UNIT + "/kvB"},
        {Type::NUM, "unbroadcastcount",
         "Current number of transactions that haven't passed initial broadcast yet"},
        {Type::BOOL, "permitbaremultisig",
         "True if the mempool accepts transactions with bare multisig outputs"},
        {Type::NUM, "maxdatacarriersize",
         "Maximum number of bytes that can be used by OP_RETURN outputs in the mempool"},
        {Type::NUM, "limitclustercount",
         "Maximum number of transactions that can be in a cluster (configured by -limitclustercount)"},
        {Type::NUM, "limitclustersize",
         "Maximum size of a cluster in virtual bytes (configured by -limitclustersize)"},
        {Type::BOOL, "optimal", "If the mempool is in a known-optimal transaction ordering"},
    };
    // Tests the same feature name as DescribeMempoolInfo, so that the declared result has the
    // `fullrbf` member exactly when the object carries it. Changing one condition alone would make
    // the help and the answer disagree.
    if (IsDeprecatedRPCFeatureEnabled("fullrbf")) {
        members.emplace_back(Type::BOOL, "fullrbf",
                             "True if the mempool accepts RBF without replaceability signaling inspection "
                             "(DEPRECATED)");
    }
    // `members` is moved into the result description, so it must not be used after this point.
    return RPCMethod{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.",
        {},
        RPCResult{Type::OBJ, "", "", std::move(members)},
        RPCExamples{HelpExampleCommandLine("getmempoolinfo", "") + HelpExampleJsonRpc("getmempoolinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            return DescribeMempoolInfo(EnsureAnyMempool(request.context));
        }};
}

RPCMethod savemempool()
{
    return RPCMethod{
        "savemempool",
        "Dumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {{Type::STR, "filename", "the directory and file where the mempool was saved"}}},
        RPCExamples{HelpExampleCommandLine("savemempool", "") + HelpExampleJsonRpc("savemempool", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyArgs(request.context)};
            const CTxMemPool& mempool{EnsureAnyMempool(request.context)};
            // Checked before anything is written. A dump taken while the initial load is still
            // running could hold only the part of the earlier dump that had been read so far.
            if (!mempool.InitialLoadFinished()) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "The mempool was not loaded yet");
            }
            const fs::path dump_path{node::MempoolFilePath(args)};
            std::string why;
            // The dump is handed a function that creates an unnamed temporary file beside the
            // target. The commit to disk is not skipped, so success is reported after that step.
            // On failure `why` carries the cause into the error below.
            if (!node::DumpMempool(mempool, dump_path, CreateUnnamedTemporaryFileBeside,
                                   /*skip_file_commit=*/false, &why)) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "Unable to dump mempool to disk: " + why);
            }
            UniValue result{UniValue::JOBJ};
            // The path sent back is the one worked out from the node's arguments, as this command
            // takes no path from the caller.
            result.append_pair("filename", fs::PathToUtf8(dump_path));
            return result;
        }};
}

RPCMethod importmempool()
{
    return RPCMethod{
        "importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\nWarning: Importing "
        "untrusted files is dangerous, especially if metadata from the file is taken over.",
        {
            {"filepath", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The mempool file"},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"use_current_time", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to use the current system time or use the entry time metadata from the mempool "
                  "file.\nWarning: Importing untrusted metadata may lead to unexpected issues and "
                  "undesirable "
                  "behavior."},
                 {"apply_fee_delta_priority", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the fee delta metadata from the mempool file.\nIt will be added to any "
                  "existing fee deltas.\nThe fee delta can be set by the prioritisetransaction "
                  "RPC.\nWarning: "
                  "Importing untrusted metadata may lead to unexpected issues and undesirable "
                  "behavior.\nOnly "
                  "set this bool if you understand what it does."},
                 {"apply_unbroadcast_set", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the unbroadcast set metadata from the mempool file.\nWarning: Importing "
                  "untrusted metadata may lead to unexpected issues and undesirable behavior."},
             }},
        },
        RPCResult{Type::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{HelpExampleCommandLine("importmempool", "/path/to/mempool.dat") +
                    HelpExampleJsonRpc("importmempool", "\"/path/to/mempool.dat\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureMempool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            Chainstate& chainstate{chainman.GetCurrentChainstate()};
            // Tested before the file is touched, so a call made too early costs no disk access and
            // gets an error code of its own, which a client can tell from a bad file.
            if (chainman.IsInitialBlockDownloadCached()) {
                throw BuildRPCErrorObject(
                    RPC_CLIENT_IN_INITIAL_DOWNLOAD,
                    "Can only import the mempool after the block download and sync is done.");
            }
            const fs::path path{self.ArgValue<std::string_view>(self.GetParamIndex("filepath"))};
            const UniValue& options{request.params[1]};
            // Closed here unless the load takes it.
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
            // An empty path skips the open and leaves `file` null. The open function in the
            // options then returns null as well, and the outcome is decided by LoadMempool.
            if (!path.empty()) {
                std::string why;
                // Opening here, ahead of the load, lets a refused file be reported with its exact
                // cause. It also means that the regular-file check covers the very handle the load
                // reads from, as the path is not opened a second time.
                file.reset(OpenImportFile(path, why));
                if (!file) {
                    // Nothing has been read at this point, which is why both counts in the text
                    // are fixed at 0.
                    throw BuildRPCErrorObject(
                        RPC_MISC_ERROR, tinyformat::FormatToString(
                                            "Unable to import mempool file %s: %s. 0 transactions and 0 fee "
                                            "deltas were taken before the failure.",
                                            fs::PathToUtf8(path), why));
                }
            }
            // The function ignores its path and mode arguments and gives up ownership through
            // release(), so whoever calls it has to close the file; a second call would get null.
            // It captures `file` by reference, so the options must not outlive this handler. The
            // flags are read after the open: if one has the wrong type and throws, `file` still
            // owns the handle and closes it. The defaults repeat those in the argument list above
            // and have to change together with them.
            node::ImportMempoolOptions opts{
                // The file opened above, handed over once.
                .mockable_fopen_function = [&file](const fs::path&, const char*) { return file.release(); },
                .use_current_time = ImportFlag(options, "use_current_time", true),
                .apply_fee_delta_priority = ImportFlag(options, "apply_fee_delta_priority", false),
                .apply_unbroadcast_set = ImportFlag(options, "apply_unbroadcast_set", false),
            };
            std::string failure;
            // The options hold only a pointer to this string. It is therefore a local that lives
            // past the load, and it stays readable after `opts` has been moved away.
            opts.failure = &failure;
            if (!node::LoadMempool(mempool, path, MempoolLoadAcceptor(chainstate, path),
                                   chainman.GetInterrupt(), std::move(opts))) {
                // The load's own text is preferred. Failures that left it empty get the general
                // sentence pointing to the log.
                throw BuildRPCErrorObject(
                    RPC_MISC_ERROR,
                    failure.empty() ? "Unable to import mempool file, see debug log for details." : failure);
            }
            // Success is an empty object, matching the declared result without members.
            return UniValue{UniValue::JOBJ};
        }};
}
