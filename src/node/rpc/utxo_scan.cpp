/*
 * Turns scan objects into a map of output scripts, then walks a coins cursor and collects the
 * unspent outputs whose script is in that map. CoinsViewScanReserver guards the process-wide slot,
 * expecting the progress to be 0 when it claims the slot and resetting it on release. Both stages
 * take the interruption callback and the abort flag as parameters and poll them at intervals, so
 * another thread can stop a long scan.
 */
#include <node/rpc/utxo_scan.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/coins/coinsview.h>
#include <node/rpc/scan_object.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>

std::atomic<bool> g_utxo_scan_running{false};
std::atomic<bool> g_utxo_scan_abort{false};
std::atomic<int> g_scan_progress{0};

bool CoinsViewScanReserver::reserve()
{
    CHECK_NONFATAL(!m_could_reserve);
    // The exchange tests and claims in one atomic step, so of two threads calling at once only one
    // sees false. The loser leaves m_could_reserve unset, which keeps its destructor from
    // releasing the winner's slot.
    if (g_utxo_scan_running.exchange(true)) return false;
    CHECK_NONFATAL(g_scan_progress.load() == 0);
    m_could_reserve = true;
    return true;
}

CoinsViewScanReserver::~CoinsViewScanReserver()
{
    if (m_could_reserve) {
        // Progress first: a probe that takes the slot next must find it 0.
        g_scan_progress = 0;
        g_utxo_scan_running = false;
    }
}

int ScanProgressAt(const Txid& txid)
{
    const uint8_t* bytes{txid.data()};
    // The two bytes form a big-endian number from 0 to 65535, scaled to percent and rounded to
    // nearest: 0x80 0x00 is 32768 and gives 50, while 0xff 0xff gives 99.998 and rounds to 100.
    return static_cast<int>((bytes[0] * 256 + bytes[1]) * 100.0 * (1.0 / 65536) + 0.5);
}

bool MatchUnspentScripts(CCoinsViewCursor& cursor, const ScanNeedles& needles,
                         const std::function<void()>& interruption_point, int64_t& count,
                         std::atomic<int>& progress, const std::atomic<bool>& abort,
                         std::map<COutPoint, Coin>& coins)
{
    progress = 0;
    count = 0;
    uint64_t records{0};
    COutPoint key;
    Coin coin;
    while (cursor.Valid()) {
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) return false;
        ++records;
        // 8192 is a multiple of 256, so this branch has to come first and store the progress
        // itself.
        if (records % 8192 == 0) {
            if (interruption_point) interruption_point();
            if (abort) return false;
            progress = ScanProgressAt(key.hash);
        } else if (records % 256 == 0) {
            progress = ScanProgressAt(key.hash);
        }
        if (!coin.out.scriptPubKey.IsUnspendable()) {
            ++count;
            if (needles.contains(coin.out.scriptPubKey)) coins.emplace(key, coin);
        }
        cursor.Next();
    }
    progress = 100;
    return true;
}

namespace {
//! Thrown out of the expansion when an "abort" arrives during it.
struct ExpansionAborted
{
};
} // namespace

ExpandedScanObjects ExpandScanObjectsForScan(const UniValue& scanobjects, size_t max_scripts,
                                             const std::function<void()>& interruption_point,
                                             const std::atomic<bool>& abort)
{
    ExpandedScanObjects out;
    // An "abort" during a long expansion is kept (the flag was cleared when
    // the slot was taken) and stops it at the next position.
    const auto interruption{[&] {
        if (interruption_point) interruption_point();
        if (abort) throw ExpansionAborted{};
    }};
    size_t total{0};
    out.providers.reserve(scanobjects.size());
    out.objects.reserve(scanobjects.size());
    try {
        for (const UniValue& scanobject : scanobjects.element_values()) {
            FlatSigningProvider& provider{out.providers.emplace_back()};
            const ScanObject& object{out.objects.emplace_back(ParseScanObject(scanobject, provider))};
            const size_t index{out.objects.size() - 1};
            ExpandScanObject(object, provider, /*derived=*/nullptr, interruption,
                             [&](const Descriptor&, int64_t pos, std::vector<CScript>& scripts) {
                                 total += scripts.size();
                                 // Duplicate scripts count towards the total too. The test
                                 // precedes the insert, and a total of exactly `max_scripts` still
                                 // passes.
                                 if (total > max_scripts) {
                                     throw BuildRPCErrorObject(
                                         RPC_INVALID_PARAMETER,
                                         tinyformat::FormatToString("Scan objects expand to more than %u scripts",
                                                                    max_scripts));
                                 }
                                 // emplace keeps an existing entry, so a script produced twice
                                 // retains its first origin.
                                 for (CScript& script : scripts)
                                     out.needles.emplace(std::move(script), ScanOrigin{index, pos});
                             });
        }
    } catch (const ExpansionAborted&) {
        // The needles gathered so far stay in the result and may cover the last object only in
        // part.
        out.aborted = true;
    }
    return out;
}
