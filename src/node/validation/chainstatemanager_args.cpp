/*
 * Turns the node's settings into ChainstateManager::Options. The recycle mode is settled first,
 * from the user's setting or from whether the data directory already holds chain data, and the
 * remaining options are then parsed and range-checked one after another. Options that are not set
 * mostly leave the member as the caller passed it, so that network defaults can be filled in when
 * the manager is constructed. An invalid value ends the parsing with an error, while members
 * written before it keep their new values.
 */
#include <node/validation/chainstatemanager_args.h>

#include <common/options/args.h>
#include <common/script/quoted_input.h>
#include <compat/system.h>
#include <consensus/arith/arith_uint256.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/blockstorage/storage_options.h>
#include <node/validation/validation_threads.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace node {
namespace {
// In seconds. The error text in ApplyArgsManOptions spells out the same number, so the two must
// change together.
constexpr int64_t MAX_RECYCLE_CHECK_INTERVAL{31536000};

util::Error Untranslated(std::string text) { return util::Error{BilingualFromText(std::move(text))}; }

// A path that cannot be examined counts as absent, and no exception escapes.
bool PathExists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}
} // namespace

bool HasExistingChainData(const fs::path& data_dir)
{
    return PathExists(data_dir / "chainstate") || PathExists(data_dir / "chainstate_snapshot") ||
           PathExists(BlockTreeDirectory(data_dir));
}

bool IsRecycleModeConfigured(const ArgsManager& args)
{
    return !args.GetUserSetting("-recyclemode").is_null();
}

// Every kind of setting becomes text for ApplyArgsManOptions to judge. A boolean turns into "1" or
// "0", which is neither mode and so ends in its error instead of silently choosing one.
std::string GetConfiguredRecycleMode(const ArgsManager& args)
{
    const UniValue value{args.GetUserSetting("-recyclemode")};
    if (value.is_null()) return args.GetStringOption("-recyclemode", "block");
    if (value.is_bool()) return value.read_bool() ? "1" : "0";
    if (value.is_string()) return value.get_str();
    return value.text();
}

void ReadCoinsDBArgs(const ArgsManager& args, CoinsDBOptions& options)
{
    if (const auto value{args.GetIntOptionIfSet<int64_t>("-dbbatchsize")}) {
        // Raising negatives to 0 comes before the cast: -1 cast directly to size_t would become
        // the largest possible size.
        options.max_batch_bytes = static_cast<size_t>(std::max<int64_t>(*value, 0));
    }
    if (const auto value{args.GetIntOptionIfSet<int>("-dbcrashratio")}) options.crash_ratio = *value;
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const fs::path& data_dir,
                                       ChainstateManager::Options& opts)
{
    return ApplyArgsManOptions(args, data_dir, compat::AffinityProcessorCount(), opts);
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const fs::path& data_dir, int processor_count,
                                       ChainstateManager::Options& opts)
{
    // With chain data present and no user setting, "block" is taken without consulting the option
    // itself. The fallback inside GetConfiguredRecycleMode therefore matters only for a directory
    // without such data.
    const std::string mode{!IsRecycleModeConfigured(args) && HasExistingChainData(data_dir)
                               ? std::string{"block"}
                               : GetConfiguredRecycleMode(args)};
    if (mode != "index" && mode != "block") return Untranslated("Invalid -recyclemode; use index or block");
    opts.recycle_mode = mode == "block" ? RecycleMode::BLOCK : RecycleMode::INDEX;

    const int64_t interval{args.GetInt64Option("-recyclecheckinterval", 3600)};
    if (interval < 1 || interval > MAX_RECYCLE_CHECK_INTERVAL) {
        return Untranslated("Invalid -recyclecheckinterval; use 1..31536000 seconds");
    }
    opts.recycle_check_interval = std::chrono::seconds{interval};

    if (args.IsOptionSet("-checkblockindex")) {
        const auto text{args.GetStringOptionIfSet("-checkblockindex")};
        // The option given with empty text means 1, a check on every call. A number n checks about
        // one call in n, and 0 or less turns the check off, as ShouldCheckBlockIndex reads it.
        if (text && text->empty()) {
            opts.check_block_index = 1;
        } else if (const auto value{args.GetIntOptionIfSet<int32_t>("-checkblockindex")}) {
            opts.check_block_index = *value;
        }
    }
    if (const auto text{args.GetStringOptionIfSet("-minimumchainwork")}) {
        const auto work{HashFromPaddedHex(*text)};
        if (!work) {
            // The text may be anything pasted into the option, a private key too.
            return Untranslated(
                tinyformat::FormatToString("Invalid minimum work specified (%s), must be up to %d hex digits",
                                           QuoteInput(*text, InputQuotes::Bare), 64));
        }
        // Set only when the option is given; otherwise FillFromNetwork supplies the network's
        // minimum.
        opts.minimum_chain_work = UintToArith256(*work);
    }
    if (const auto text{args.GetStringOptionIfSet("-assumevalid")}) {
        const auto hash{HashFromPaddedHex(*text)};
        if (!hash) {
            return Untranslated(tinyformat::FormatToString("Invalid assumevalid block hash specified (%s), "
                                                           "must be up to %d hex digits (or 0 to disable)",
                                                           QuoteInput(*text, InputQuotes::Bare), 64));
        }
        // A hash of zero is still a set value, so FillFromNetwork does not put the network's
        // default back in its place.
        opts.assumed_valid_block = *hash;
    }
    if (const auto value{args.GetIntOptionIfSet<int64_t>("-maxtipage")}) {
        opts.tip_age_limit = std::chrono::seconds{*value};
    }
    ReadDbOptionsFromArgs(args, opts.coins_db);
    ReadCoinsDBArgs(args, opts.coins_view);

    opts.script_check_workers = ScriptCheckWorkerCount(args.GetIntOption<int64_t>("-par", 0), processor_count);
    if (const auto value{args.GetIntOptionIfSet<int64_t>("-prevoutfetchthreads")}) {
        auto threads{PrevoutFetchThreadCount(*value)};
        // The error from the thread count is passed on as it is; an unset option skips this and
        // keeps the existing count.
        if (!threads) return util::Error{ResultErrorMessage(threads)};
        opts.prevout_fetch_threads = *threads;
    }
    if (const auto value{args.GetIntOptionIfSet<int64_t>("-maxsigcachesize")}) {
        // Negative sizes become 0, and the upper bound keeps the multiplication by 2^20 below from
        // overflowing size_t, which matters most where size_t has 32 bits.
        const uint64_t mib{
            std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(*value, 0)), SIZE_MAX >> 20)};
        // The one setting is shared equally by two caches: 32 MiB gives 16777216 bytes to each.
        const size_t bytes{static_cast<size_t>(mib) * (size_t{1} << 20) / 2};
        opts.script_execution_cache_bytes = bytes;
        opts.signature_cache_bytes = bytes;
    }
    return {};
}

} // namespace node
