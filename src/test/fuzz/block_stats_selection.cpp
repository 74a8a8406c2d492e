// The statistics selection of getblockstats, as JSON text: the parse keeps
// each name once in ascending order or raises a JSON kind error, and the
// groups of work it derives always include what the selected groups need.
#include <test/fuzz/util/fuzz.h>

#include <node/rpc/block_stats.h>
#include <util/json/univalue.h>

#include <algorithm>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const std::string text{in.RestText()};
    UniValue stats;
    if (!stats.parse_json(text)) return 0;
    std::set<std::string> selection;
    try {
        selection = ParseStatsSelection(stats);
    } catch (const UniValue::type_error&) {
        FUZZ_CHECK(!stats.is_null());
        return 0;
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(!stats.is_array());
        return 0;
    }
    if (stats.is_null()) {
        FUZZ_CHECK(selection.empty());
    } else {
        FUZZ_CHECK(selection.size() <= stats.size());
        for (const UniValue& name : stats.element_values())
            FUZZ_CHECK(selection.contains(name.get_str()));
    }

    const BlockStatsWork work{WorkForSelection(selection)};
    if (selection.empty()) {
        FUZZ_CHECK(work.median_fee && work.median_size && work.percentiles && work.inputs && work.outputs &&
                   work.sizes && work.weights && work.segwit && work.expiry);
    }
    FUZZ_CHECK(!work.median_fee || work.inputs);
    FUZZ_CHECK(!work.percentiles || (work.inputs && work.weights));
    FUZZ_CHECK(!work.inputs || work.outputs);
    FUZZ_CHECK(!work.median_size || work.sizes);
    FUZZ_CHECK(work.expiry == (selection.empty() || selection.contains("utxo_increase_actual") ||
                               selection.contains("utxo_size_inc_actual") ||
                               selection.contains("expired_outputs")));
    return 0;
}
