// Scan objects of the UTXO set scan, as JSON text: the expansion either
// refuses them with an RPC error or gives at most the capped number of
// scripts, each with the position of a scan object that exists. Positions
// are bounded by an interruption point that stops long expansions.
#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <node/rpc/utxo_scan.h>
#include <util/json/univalue.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartSigningContext();
    SelectChainParams(ChainType::Regtest);
    return 0;
}

namespace {

constexpr size_t FUZZ_SCRIPT_CAP{500};
constexpr size_t FUZZ_POSITION_BUDGET{2000};

struct BudgetExhausted
{
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const bool abort_early{in.Integral<uint8_t>() == 0xff};
    const std::string text{in.RestText()};
    if (text.size() > 10000) return 0;
    UniValue scanobjects;
    if (!scanobjects.parse_json(text) || !scanobjects.is_array()) return 0;

    size_t positions{0};
    std::atomic<bool> abort{false};
    try {
        const ExpandedScanObjects expanded{ExpandScanObjectsForScan(
            scanobjects, FUZZ_SCRIPT_CAP,
            [&] {
                if (++positions > FUZZ_POSITION_BUDGET) throw BudgetExhausted{};
                if (abort_early) abort = true;
            },
            abort)};
        FUZZ_CHECK(expanded.needles.size() <= FUZZ_SCRIPT_CAP);
        FUZZ_CHECK(expanded.providers.size() <= scanobjects.size());
        FUZZ_CHECK(expanded.objects.size() == expanded.providers.size());
        for (const auto& [script, origin] : expanded.needles) {
            FUZZ_CHECK(origin.object < expanded.providers.size());
            const auto& [first, last]{expanded.objects[origin.object].range};
            FUZZ_CHECK(first <= origin.position && origin.position <= last);
        }
        // An abort at the first position leaves nothing expanded.
        if (abort_early && positions > 0) FUZZ_CHECK(expanded.aborted && expanded.needles.empty());
        if (!abort_early) FUZZ_CHECK(!expanded.aborted);
    } catch (const BudgetExhausted&) {
    } catch (const UniValue& error) {
        FUZZ_CHECK(error.is_object());
        const int code{error["code"].read_int<int>()};
        FUZZ_CHECK(code == -8 || code == -5);
    } catch (const std::exception&) {
        // JSON kind errors of members (a "desc" that is not a string).
    }
    return 0;
}
