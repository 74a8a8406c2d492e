#include <wallet/wallet/new_key_pools.h>

#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/wallet/wallet.h>

#include <stdexcept>
#include <utility>

namespace wallet {

NewKeyPools::~NewKeyPools() = default;

void NewKeyPools::Add(DescriptorScriptPubKeyMan& manager, WindowRequest request)
{
    m_managers.push_back(&manager);
    m_requests.push_back(std::move(request));
}

void NewKeyPools::Start()
{
    if (m_expansion || m_requests.empty()) return;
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

} // namespace wallet
