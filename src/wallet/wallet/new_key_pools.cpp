#include <wallet/wallet/new_key_pools.h>

#include <common/keys/key.h>
#include <common/script/descriptor.h>
#include <common/script/signingprovider.h>
#include <util/base/check.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletutil.h>

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace wallet {

CExtKey NewMasterKey()
{
    const CKey seed_key = CKey::GenerateRandom(/*compressed=*/true);
    const CPubKey seed = seed_key.DerivePubKey();
    Assert(seed_key.CheckMatchesPubKey(seed));
    CExtKey master_key;
    master_key.SetSeed(std::span{seed_key.begin(), seed_key.end()});
    return master_key;
}

namespace {
bool SameCache(const DescriptorCache& a, const DescriptorCache& b)
{
    return a.GetParentXpubs() == b.GetParentXpubs() && a.GetDerivedXpubs() == b.GetDerivedXpubs() &&
           a.GetLastHardenedXpubs() == b.GetLastHardenedXpubs();
}

//! Whether window `a` is window `b`: the same positions of the same
//! descriptor from the same cache.
bool SameWindow(const WindowRequest& a, const WindowRequest& b)
{
    return a.begin == b.begin && a.end == b.end && a.descriptor->ToString() == b.descriptor->ToString() &&
           SameCache(a.cache, b.cache);
}
} // namespace

NewKeyPools::~NewKeyPools() = default;

void NewKeyPools::Add(DescriptorScriptPubKeyMan& manager, WindowRequest request)
{
    m_managers.push_back(&manager);
    m_requests.push_back(std::move(request));
}

void NewKeyPools::Start(std::unique_ptr<WindowExpansion> ahead)
{
    if (m_expansion || m_requests.empty()) return;
    if (ahead && ahead->Size() == m_requests.size()) {
        bool same = true;
        for (size_t i = 0; i < m_requests.size() && same; ++i)
            same = SameWindow(ahead->Request(i), m_requests[i]);
        if (same) {
            m_expansion = std::move(ahead);
            m_requests.clear();
            return;
        }
    }
    ahead.reset();
    m_expansion = std::make_unique<WindowExpansion>(std::move(m_requests));
    m_requests.clear();
}

void NewKeyPools::Finish()
{
    Start();
    for (size_t i = 0; i < m_managers.size(); ++i) {
        std::unique_ptr<PreparedWindow> window = m_expansion->Take(i);
        // The wallet lock before the manager's, as for any top-up: filing
        // the window registers its scripts with the wallet.
        LockGuard lock{m_wallet.m_wallet_mutex};
        DescriptorScriptPubKeyMan& manager = *m_managers[i];
        if (manager.ApplyTopUpWindow(window.get())) continue;
        // The top-up's own walk: its first positions expand from the cache
        // the prepared half filled, and it writes its record again. A walk
        // that cannot finish leaves the record as far as it got, so that
        // the file never claims more positions than memory holds.
        if (!manager.TopUpKeys()) manager.WriteDescriptor();
    }
    m_managers.clear();
    m_expansion.reset();
}

DefaultPoolsAhead::DefaultPoolsAhead(int64_t keypool) : m_master{NewMasterKey()}
{
    try {
        m_preparer = std::thread{&DefaultPoolsAhead::Prepare, this, keypool};
    } catch (const std::system_error&) {
        // No thread to be had: the wallet expands its windows itself.
    }
}

DefaultPoolsAhead::~DefaultPoolsAhead()
{
    if (m_preparer.joinable()) m_preparer.join();
}

void DefaultPoolsAhead::Prepare(int64_t keypool)
{
    try {
        const ExtPubKey xpub = m_master.ToExtPubKey();
        FlatSigningProvider keys;
        keys.keys.emplace(m_master.key.DerivePubKey().ComputeKeyID(), m_master.key);
        // The end a new manager's first top-up derives to.
        const int32_t end = DescriptorScriptPubKeyMan::WindowEnd(0, static_cast<uint64_t>(std::max<int64_t>(keypool, 0)));
        // A pool this short is filled by each manager as it is made.
        if (end < MIN_POSITIONS_PER_THREAD) return;
        std::vector<WindowRequest> requests;
        for (const bool internal : {false, true}) {
            for (const OutputType type : DEFAULT_OUTPUT_TYPES) {
                FlatSigningProvider unused;
                std::string error;
                auto parsed = ParseDescriptorString(StandardDescriptorText(xpub, type, internal), unused, error, false);
                if (parsed.size() != 1) return;
                std::shared_ptr<const Descriptor> descriptor{std::move(parsed.front())};
                // The first position fills the cache as the manager's own
                // first expansion would.
                DescriptorCache cache;
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                if (!descriptor->Expand(0, keys, scripts, out, &cache)) return;
                requests.push_back(WindowRequest{std::move(descriptor), std::move(cache), 0, end});
            }
        }
        m_expansion = std::make_unique<WindowExpansion>(std::move(requests));
    } catch (const std::exception&) {
        // Nothing ahead: the wallet expands its windows itself.
        m_expansion.reset();
    }
}

std::unique_ptr<WindowExpansion> DefaultPoolsAhead::TakeExpansion()
{
    if (m_preparer.joinable()) m_preparer.join();
    return std::move(m_expansion);
}

} // namespace wallet
