// The key pools of a wallet's new descriptor managers, expanded in one pass
// over every manager while the caller writes and commits their records.
#ifndef ZARNOCK_WALLET_WALLET_NEW_KEY_POOLS_H
#define ZARNOCK_WALLET_WALLET_NEW_KEY_POOLS_H

#include <wallet/scriptpubkeyman/range_expansion.h>

#include <memory>
#include <vector>

namespace wallet {

class CWallet;
class DescriptorScriptPubKeyMan;

/**
 * Filling a new manager's key pool is nearly all the cost of making it, and
 * none of the records it writes depends on the positions past the first
 * (see DescriptorScriptPubKeyMan::PrepareTopUpWindow). So the managers are
 * made and their records written first, and the windows of all of them are
 * expanded together by one set of threads, started once, while the caller
 * goes on writing and commits; Finish then files each window into its
 * manager. Until then the managers hold no scripts past those they had; a
 * top-up that runs meanwhile (a new address asked for) derives the window
 * itself, and its manager's expanded window is then left unused.
 */
class NewKeyPools
{
public:
    explicit NewKeyPools(CWallet& wallet) : m_wallet{wallet} {}
    //! Stops and joins an expansion that was never finished.
    ~NewKeyPools();
    NewKeyPools(const NewKeyPools&) = delete;
    NewKeyPools& operator=(const NewKeyPools&) = delete;

    //! A manager whose window `request` is left to expand.
    void Add(DescriptorScriptPubKeyMan& manager, WindowRequest request);
    //! Starts expanding every window added (once).
    void Start();
    /** Files each window into its manager, in the order added, taking part
     *  in the expansion meanwhile. A manager whose window cannot be filed
     *  as it came tops up on its own instead, in a transaction of its own,
     *  which writes and derives what its top-up always did. Throws as that
     *  top-up does. */
    void Finish();

private:
    CWallet& m_wallet;
    std::vector<DescriptorScriptPubKeyMan*> m_managers;
    std::vector<WindowRequest> m_requests;
    std::unique_ptr<WindowExpansion> m_expansion;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_NEW_KEY_POOLS_H
