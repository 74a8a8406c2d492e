#include <node/rpc/utxo_scan.h>

#include <node/coins/coinsview.h>
#include <util/base/check.h>

std::atomic<bool> g_utxo_scan_running{false};
std::atomic<bool> g_utxo_scan_abort{false};
std::atomic<int> g_scan_progress{0};

bool CoinsViewScanReserver::reserve()
{
    CHECK_NONFATAL(!m_could_reserve);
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
