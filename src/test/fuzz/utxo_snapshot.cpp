// UTXO snapshot files as loadtxoutset reads them: the header through
// node::SnapshotMetadata, then the coins through the chainstate manager's
// population and validation. The known snapshot is that of a chain mined
// once at start-up (mining is deterministic, so the seeds, real dumps of
// that chain, stay valid). Whatever the bytes, a refused file leaves the
// node with its one chainstate, and an accepted one has the mined base.
//
// With ZARNOCK_FUZZ_WRITE_SEED=<file> the target writes the honest dump of
// the chain there and exits, which is how the seed corpus was made.
#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/chainparams.h>
#include <compat/sysinfo.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/snapshot_file.h>
#include <node/validation/snapshot_file.h>
#include <test/fixtures/chainstate_node.h>
#include <util/files/fs.h>
#include <util/json/univalue.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int BASE_HEIGHT{110};

struct Setup
{
    std::filesystem::path folder{
        std::filesystem::temp_directory_path() /
        ("zarnock_fuzz_utxo_snapshot_" + std::to_string(compat::CurrentProcessId()))};
    std::vector<CBlockHeader> headers;
    std::unique_ptr<const CChainParams> params;
    uint256 base_hash;

    Setup()
    {
        std::filesystem::create_directories(folder);
        const auto plain{CChainParams::MakeRegTest({})};
        test_chainstate::Node miner{fs::path{folder / "miner"}, *plain};
        FUZZ_CHECK(std::get<0>(miner.Load()) == node::ChainstateLoadStatus::OK);
        miner.Extend(BASE_HEIGHT);
        AssumeutxoEntry entry;
        {
            MainLock lock{cs_main};
            miner.Current().ForceFlushStateToDisk();
            const CBlockIndex* tip{miner.Current().m_chain.Tip()};
            FUZZ_CHECK(tip && tip->nHeight == BASE_HEIGHT);
            for (int height = 1; height <= BASE_HEIGHT; ++height) {
                headers.push_back(miner.Current().m_chain[height]->ToBlockHeader());
            }
            base_hash = tip->GetBlockHash();
            entry = AssumeutxoEntry{BASE_HEIGHT, miner.UtxoHash(), tip->m_chain_tx_count, base_hash};
        }
        if (const char* seed{std::getenv("ZARNOCK_FUZZ_WRITE_SEED")}) WriteSeed(miner, seed);
        CChainParams::RegTestOptions options;
        options.assumeutxo_entries = std::vector<AssumeutxoEntry>{entry};
        params = CChainParams::MakeRegTest(options);
    }
    ~Setup()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    static void WriteSeed(test_chainstate::Node& miner, const char* path)
    {
        std::unique_ptr<CCoinsViewCursor> cursor;
        kernel::CCoinsStats stats;
        const CBlockIndex* base{nullptr};
        {
            MainLock lock{cs_main};
            std::tie(cursor, stats, base) = PrepareUTXOSnapshot(miner.Current(), [] {});
        }
        WriteUTXOSnapshot(miner.Current(), cursor.get(), &stats, base, AutoFile{fs::OpenFile(path, "wb")},
                          path, path, [] {});
        std::exit(0);
    }
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TheSetup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup& setup{TheSetup()};
    const std::filesystem::path dir{setup.folder / "node"};
    std::filesystem::remove_all(dir);
    const fs::path file{setup.folder / "snapshot.dat"};
    {
        std::ofstream out{file, std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    test_chainstate::Node node{fs::path{dir}, *setup.params};
    FUZZ_CHECK(std::get<0>(node.Load(/*level=*/0)) == node::ChainstateLoadStatus::OK);
    BlockValidationState state;
    FUZZ_CHECK(node.chainman->ProcessNewBlockHeaders(setup.headers, true, state));

    AutoFile afile{fs::OpenFile(file, "rb")};
    node::SnapshotMetadata metadata{setup.params->MessageStart()};
    try {
        metadata.Read(afile);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    const util::Result<CBlockIndex*> activated{
        node.chainman->ActivateSnapshot(afile, metadata, /*in_memory=*/true)};
    MainLock lock{cs_main};
    if (!activated) {
        FUZZ_CHECK(node.chainman->m_chainstates.size() == 1);
        FUZZ_CHECK(!node.Current().m_from_snapshot_blockhash);
        return 0;
    }
    FUZZ_CHECK(*activated && (*activated)->GetBlockHash() == setup.base_hash);
    FUZZ_CHECK(node.Current().m_chain.Height() == BASE_HEIGHT);
    FUZZ_CHECK(metadata.m_coins_count > 0);
    return 0;
}
