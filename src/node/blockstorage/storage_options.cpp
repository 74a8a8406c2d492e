/*
 * Turns command-line options into block manager settings and into a plan that hands out one cache
 * budget. ComputeCacheSizes and WarnIfDbCacheTooLarge both take the budget from
 * DbCacheBytesFromArgs, so the plan and the warning judge the same figure. The overloads without a
 * memory argument query the machine and forward to those that take it, which leaves the arithmetic
 * depending on its arguments alone. Sizes in MiB are range-checked before the shift to bytes, so a
 * huge value is refused or saturated.
 */
#include <node/blockstorage/storage_options.h>

#include <common/options/args.h>
#include <common/startup/system.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <limits>

namespace node {

namespace {
constexpr size_t MiB{size_t{1} << 20};
constexpr size_t GiB{size_t{1} << 30};
constexpr size_t LARGE_DEFAULT_DB_CACHE{GiB};
constexpr size_t SMALL_DEFAULT_DB_CACHE{450 * MiB};
constexpr size_t MAX_INDEX_CACHE{GiB};
constexpr size_t MAX_BLOCK_DB_CACHE{2 * MiB};
constexpr size_t MAX_COINS_DB_CACHE{8 * MiB};
constexpr size_t SYSTEM_RESERVED_MEMORY{2 * GiB};
} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManagerOpts& opts)
{
    if (const auto value{args.GetBoolOptionIfSet("-blocksxor")}) opts.xor_blocks = *value;

    // The present setting, in the option's own units, is the fallback for an unset -prune. Manual
    // mode has to map back to 1 here, or applying the options without -prune could leave that
    // mode.
    const int64_t current{opts.prune_target_bytes == MANUAL_PRUNE_TARGET
                              ? 1
                              : static_cast<int64_t>(opts.prune_target_bytes >> 20)};
    const int64_t prune{args.GetInt64Option("-prune", current)};
    if (prune < 0) {
        return util::Error{
            BilingualFromLiteral(TranslatableLiteral{"Prune cannot be configured with a negative value."})};
    }
    uint64_t target;
    if (prune == 1) {
        target = MANUAL_PRUNE_TARGET;
    } else {
        // Values of 2^44 MiB and above do not fit the byte count: refused
        // rather than silently turned into another budget.
        constexpr uint64_t MAX_PRUNE_MIB{(uint64_t{1} << 44) - 1};
        if (static_cast<uint64_t>(prune) > MAX_PRUNE_MIB) {
            return util::Error{tinyformat::FormatBilingual(
                TranslatableFormat{"Prune configured above the maximum of %d MiB."}, MAX_PRUNE_MIB)};
        }
        target = static_cast<uint64_t>(prune) << 20;
        // Zero passes, and so does 550, since 550 << 20 equals the minimum; 2 to 549 are refused.
        if (target != 0 && target < MIN_PRUNE_TARGET_BYTES) {
            return util::Error{tinyformat::FormatBilingual(
                TranslatableFormat{
                    "Prune configured below the minimum of %d MiB.  Please use a higher number."},
                MIN_PRUNE_TARGET_BYTES >> 20)};
        }
    }
    // Assigned after every check, so a refused -prune leaves the old target in place.
    opts.prune_target_bytes = target;

    if (const auto value{args.GetBoolOptionIfSet("-fastprune")}) opts.fastprune = *value;
    ReadDbOptionsFromArgs(args, opts.tree_db_params.options);
    return {};
}

void ReadDbOptionsFromArgs(const ArgsManager& args, DBOpenOptions& options)
{
    if (const auto value{args.GetBoolOptionIfSet("-forcecompactdb")}) options.compact_on_open = *value;
}

size_t DefaultDbCacheBytes(std::optional<size_t> total_memory)
{
    return total_memory && *total_memory >= 4 * GiB ? LARGE_DEFAULT_DB_CACHE : SMALL_DEFAULT_DB_CACHE;
}

size_t DefaultDbCacheBytes() { return DefaultDbCacheBytes(QueryTotalPhysicalMemory()); }

size_t DbCacheBytesFromArgs(const ArgsManager& args, std::optional<size_t> total_memory)
{
    const std::optional<int64_t> mib{args.GetIntOptionIfSet<int64_t>("-dbcache")};
    if (!mib) return DefaultDbCacheBytes(total_memory);
    // Zero and negative values are not errors. They must be caught before the casts below, which
    // would turn -1 into a huge size.
    if (*mib <= 0) return MIN_DB_CACHE_BYTES;
    if (static_cast<uint64_t>(*mib) >= (uint64_t{1} << 44)) return std::numeric_limits<size_t>::max();
    return std::max(static_cast<size_t>(*mib) << 20, MIN_DB_CACHE_BYTES);
}

size_t DbCacheBytesFromArgs(const ArgsManager& args)
{
    return DbCacheBytesFromArgs(args, QueryTotalPhysicalMemory());
}

// Index shares come off first, then each database gets a capped part of the rest, and the coins
// cache takes every byte left, so the plan adds up to the budget. 450 MiB without indexes gives 2
// MiB, 8 MiB and 440 MiB.
CachePlan ComputeCacheSizes(const ArgsManager& args, size_t n_indexes, std::optional<size_t> total_memory)
{
    size_t total{DbCacheBytesFromArgs(args, total_memory)};
    // Every share is of the whole budget; multiplying first saturates at the
    // largest size instead of wrapping.
    const auto share = [total](size_t percent) {
        return total > std::numeric_limits<size_t>::max() / 100 ? total / 100 * percent
                                                                : total * percent / 100;
    };
    CachePlan plan;
    plan.index.txindex_bytes =
        std::min(share(10), args.GetBoolOption("-txindex", false) ? MAX_INDEX_CACHE : 0);
    plan.index.txospender_index_bytes =
        std::min(share(5), args.GetBoolOption("-txospenderindex", false) ? MAX_INDEX_CACHE : 0);
    if (n_indexes > 0) {
        // The 5% is for all filter indexes together; what the division drops stays in the total.
        plan.index.filter_index_bytes = std::min(share(5), MAX_INDEX_CACHE) / n_indexes;
        total -= n_indexes * plan.index.filter_index_bytes;
    }
    total -= plan.index.txindex_bytes + plan.index.txospender_index_bytes;
    // Small budgets stay under the caps: 4 MiB gives 0.5 MiB here, then 1.75 MiB each to the coins
    // database and the coins cache.
    plan.kernel.block_index_db_bytes = std::min(total / 8, MAX_BLOCK_DB_CACHE);
    total -= plan.kernel.block_index_db_bytes;
    plan.kernel.coins_db_bytes = std::min(total / 2, MAX_COINS_DB_CACHE);
    total -= plan.kernel.coins_db_bytes;
    plan.kernel.coins_cache_bytes = total;
    return plan;
}

CachePlan ComputeCacheSizes(const ArgsManager& args, size_t n_indexes)
{
    return ComputeCacheSizes(args, n_indexes, QueryTotalPhysicalMemory());
}

void WarnIfDbCacheTooLarge(const ArgsManager& args, const std::function<void(const bilingual_str&)>& report,
                           std::optional<size_t> total_memory)
{
    if (!total_memory) return;
    const size_t cache{DbCacheBytesFromArgs(args, total_memory)};
    const size_t usable{*total_memory > SYSTEM_RESERVED_MEMORY ? *total_memory - SYSTEM_RESERVED_MEMORY : 0};
    // The small default is the floor, so a machine with little memory is not warned about its own
    // default. With 4 GiB, 2 GiB are usable and the cap is 1536 MiB: the 1024 MiB default passes,
    // -dbcache=2000 is reported.
    const size_t cap{std::max(SMALL_DEFAULT_DB_CACHE, usable / 4 * 3)};
    if (cache > cap) {
        report(tinyformat::FormatBilingual(
            TranslatableFormat{"A %zu MiB dbcache may be too large for a system memory of only %zu MiB."},
            cache / MiB, *total_memory / MiB));
    }
}

void WarnIfDbCacheTooLarge(const ArgsManager& args, const std::function<void(const bilingual_str&)>& report)
{
    WarnIfDbCacheTooLarge(args, report, QueryTotalPhysicalMemory());
}

} // namespace node
