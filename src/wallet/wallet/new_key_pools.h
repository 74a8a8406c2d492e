// The key pools of a wallet's new descriptor managers, expanded in one pass
// over every manager while the caller writes and commits their records.
#ifndef ZARNOCK_WALLET_WALLET_NEW_KEY_POOLS_H
#define ZARNOCK_WALLET_WALLET_NEW_KEY_POOLS_H

#include <common/keys/key_ext.h>
#include <common/keys/outputtype.h>
#include <wallet/scriptpubkeyman/range_expansion.h>

#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace wallet {

class CWallet;
class DescriptorScriptPubKeyMan;

//! The types of the default managers, made for receiving and then for
//! change, each in this order.
constexpr std::array<OutputType, 4> DEFAULT_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                                         OutputType::BECH32, OutputType::BECH32M};

//! The master key of a fresh seed.
CExtKey NewMasterKey();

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
    /** Starts expanding every window added (once). An expansion started
     *  ahead (see DefaultPoolsAhead) is used instead when its windows are
     *  exactly those added, in order, with the same descriptors and caches;
     *  otherwise it is stopped. */
    void Start(std::unique_ptr<WindowExpansion> ahead = nullptr);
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

/**
 * The default managers' seed drawn before a new wallet's file is made, and
 * their windows expanded from it meanwhile: a thread of its own derives the
 * first position of each standard descriptor (which needs the private key)
 * and starts one expansion of all the windows, so that making the file and
 * writing the records overlap the expansion as well. The managers the
 * wallet then makes from this master key compute the same descriptors and
 * caches, which NewKeyPools::Start checks before it uses the windows.
 */
class DefaultPoolsAhead
{
public:
    //! Draws the seed and starts the expansion of [0, keypool) per manager.
    explicit DefaultPoolsAhead(int64_t keypool);
    //! Joins the thread; an expansion never taken is stopped and joined.
    ~DefaultPoolsAhead();
    DefaultPoolsAhead(const DefaultPoolsAhead&) = delete;
    DefaultPoolsAhead& operator=(const DefaultPoolsAhead&) = delete;

    const CExtKey& MasterKey() const { return m_master; }
    /** The expansion once its thread has started it; null when it could not
     *  be prepared or was taken already. */
    std::unique_ptr<WindowExpansion> TakeExpansion();

private:
    void Prepare(int64_t keypool);

    CExtKey m_master;
    std::unique_ptr<WindowExpansion> m_expansion;
    std::thread m_preparer;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_NEW_KEY_POOLS_H
