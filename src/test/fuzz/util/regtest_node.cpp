/*
 * Builds one regtest chain for the life of the process and gives inputs a way back to it. The
 * constructor extends the chain through the test fixture, then moves the block and chainstate
 * managers into the public context, which the other methods read. Between inputs, ResetClock,
 * RestoreTip and FreshMempool undo what the last one changed. PeerNetwork runs over the current
 * tip and a given mempool, so it has to go before that mempool is replaced.
 */
#include <test/fuzz/util/regtest_node.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <consensus/chain/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/mempool_accept_fixture.h>
#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/signing_context.h>
#include <test/fuzz/util/fuzz.h>
#include <util/files/fs.h>
#include <util/time/time.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fuzz {

RegtestChain& RegtestChain::Get()
{
    // Never destroyed: the process ends with it, and libFuzzer may end the
    // process from any of its threads.
    static RegtestChain* chain{new RegtestChain{}};
    return *chain;
}

RegtestChain::RegtestChain()
{
    // The chain is never destroyed, but its files go with the process.
    static std::filesystem::path s_dir;
    // An atexit handler cannot capture, so the path sits in a static, which is constructed before
    // the handler is registered and so is still alive when it runs.
    s_dir = m_dir.Path();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    });
    SelectChainParams(ChainType::Regtest);
    test::EnsureSigningContext();
    if (!gArgs.LookupOptionFlags("-datadir")) {
        gArgs.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    gArgs.ForceSetOption("-datadir", fs::PathToUtf8(m_dir.Path()));
    // Cleared after the option is set, so that the next line derives its path from the temporary
    // directory, not from an earlier lookup.
    gArgs.ResetDataDirCache();
    std::filesystem::create_directories(gArgs.GetNetworkDataDir());

    // The clock an hour past the last block: recent enough a tip to leave
    // initial block download once the chain is connected.
    const CChainParams& params{GetChainParams()};
    // With PLAIN_HEIGHT 110 this is 111 * 600 + 3600 = 70200 seconds after the genesis time.
    m_now = std::chrono::seconds{params.GenesisBlock().nTime + (PLAIN_HEIGHT + 1) * 600 + 3600};
    ResetClock();

    m_chain = std::make_unique<test_chainstate::Node>(fs::path{m_dir.Path()} / "chain", params);
    const auto [status, message]{m_chain->Load()};
    FUZZ_CHECK(status == node::ChainstateLoadStatus::OK);
    m_chain->Extend(PLAIN_HEIGHT);
    FUZZ_CHECK(m_chain->Tip() != nullptr && m_chain->Tip()->nHeight == PLAIN_HEIGHT);

    // The next block's spend of an old coinbase pays standard outputs.
    CBlock block{m_chain->Make(*m_chain->Tip())};
    CMutableTransaction spend{*block.vtx[1]};
    for (CTxOut& out : spend.vout)
        out.scriptPubKey = test_accept::StandardScript();
    m_fan_out = MakeTransactionRef(std::move(spend));
    block.vtx[1] = m_fan_out;
    // The new outputs changed the transaction's id, so the commitment and the final form are
    // redone after the swap.
    test_block::AddWitnessCommitment(block);
    test_block::Finalize(block, params.GetConsensus());
    BlockValidationState state;
    CBlockIndex* pindex{m_chain->Accept(block, state)};
    FUZZ_CHECK(pindex != nullptr && m_chain->ConnectTip(pindex));
    m_base_tip = pindex;

    context.args = &gArgs;
    // From here m_chain has given up its managers; FreshMempool below needs context.chainman to be
    // set.
    context.blockman = std::move(m_chain->blockman);
    context.chainman = std::move(m_chain->chainman);
    FreshMempool();
    MainLock lock{cs_main};
    FUZZ_CHECK(!context.chainman->IsInitialBlockDownloadCached());
}

void RegtestChain::ResetClock() const { SetMockTime(m_now); }

CTxMemPool& RegtestChain::FreshMempool()
{
    Chainstate& current{context.chainman->GetCurrentChainstate()};
    // The chainstate holds a plain pointer, so it is detached before the old pool is destroyed.
    // References from earlier calls dangle after the reset.
    current.m_mempool = nullptr;
    context.mempool.reset();
    bilingual_str error;
    context.mempool = std::make_unique<CTxMemPool>(test_mempool::TestOptions(), error);
    FUZZ_CHECK(error.empty());
    current.m_mempool = context.mempool.get();
    return *context.mempool;
}

CBlockIndex* RegtestChain::Tip() const
{
    MainLock lock{cs_main};
    return context.chainman->GetCurrentChainstate().m_chain.Tip();
}

void RegtestChain::RestoreTip()
{
    Chainstate& current{context.chainman->GetCurrentChainstate()};
    {
        // An input may have marked blocks of the built chain invalid
        // (invalidateblock): they count as valid again for the next one.
        MainLock lock{cs_main};
        if (m_base_tip->nStatus & BLOCK_FAILED_VALID) {
            current.ClearBlockFailure(
                context.chainman->m_blockman.LookupBlockIndex(m_base_tip->GetBlockHash()));
            context.chainman->RecomputeBestHeader();
        }
    }
    // Each round invalidates the first active block above the fork with the base tip, then
    // activates the best chain left. With the base at height 111 and two blocks of an input on
    // top, the fork is 111 and invalidating block 112 takes 113 with it. Competing branches can
    // need more rounds; if eight do not suffice, the check below stops the process.
    for (int attempt = 0; attempt < 8 && Tip() != m_base_tip; ++attempt) {
        CBlockIndex* doomed{nullptr};
        {
            MainLock lock{cs_main};
            const CBlockIndex* tip{current.m_chain.Tip()};
            const CBlockIndex* fork{FindLastCommonAncestor(tip, m_base_tip)};
            // Null when the active tip is an ancestor of the base tip: then activation alone has
            // to move the chain forward.
            doomed = current.m_chain[fork->nHeight + 1];
        }
        BlockValidationState state;
        if (doomed) current.InvalidateBlock(state, doomed);
        current.ActivateBestChain(state);
    }
    FUZZ_CHECK(Tip() == m_base_tip);
}

CBlock RegtestChain::BlockAt(int height) const
{
    const CBlockIndex* index{nullptr};
    {
        MainLock lock{cs_main};
        index = context.chainman->GetCurrentChainstate().m_chain[height];
    }
    CBlock block;
    // A height outside the active chain gives a null index and stops the process before the read.
    FUZZ_CHECK(index != nullptr && context.blockman->ReadBlock(block, *index));
    return block;
}

std::vector<std::pair<COutPoint, CAmount>> RegtestChain::StandardCoins() const
{
    // Listed from the built transaction, not the coins view, so an output already spent still
    // appears.
    std::vector<std::pair<COutPoint, CAmount>> coins;
    for (uint32_t n = 0; n < m_fan_out->vout.size(); ++n)
        coins.emplace_back(COutPoint{m_fan_out->GetHash(), n}, m_fan_out->vout[n].nValue);
    return coins;
}

CTransactionRef RegtestChain::StandardSpend() const
{
    const auto [outpoint, value]{StandardCoins().front()};
    CMutableTransaction tx{
        test_accept::BuildSpend({{outpoint, value}}, 10000, {test_accept::StandardScript()})};
    test_accept::AddStandardWitness(tx);
    return MakeTransactionRef(std::move(tx));
}

PeerNetwork::PeerNetwork(RegtestChain& chain, CTxMemPool& pool, const PeerManager::Options& opts)
    : netgroup{std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{})},
      addrman{std::make_unique<AddrMan>(*netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0)},
      banman{std::make_unique<BanMan>(fs::path{dir.Path()} / "banlist", nullptr, 86400)},
      connman{std::make_unique<CConnman>(0x1337, 0x4242, *addrman, *netgroup, GetChainParams(),
                                         /*network_active=*/true, std::make_shared<CThreadInterrupt>())},
      warnings{std::make_unique<node::Warnings>()}
{
    peerman =
        PeerManager::make(*connman, *addrman, banman.get(), *chain.context.chainman, pool, *warnings, opts);
    const CBlockIndex* tip{chain.Tip()};
    peerman->SetBestBlock(tip->nHeight, std::chrono::seconds{tip->nTime});
}

PeerNetwork::~PeerNetwork()
{
    // Null once a node context has taken it over. Otherwise the nodes stop while the peer manager
    // still exists, and the peer manager goes before the connection manager it refers to.
    if (connman) connman->StopNodes();
    peerman.reset();
    connman.reset();
}

} // namespace fuzz
