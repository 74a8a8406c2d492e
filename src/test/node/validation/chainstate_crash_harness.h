// What the chainstate crash tests and their child program share: the node
// kinds the child can be, and (for the tests) starting the child, reading
// what it logs, and the crash-free reference runs the restarts are held to.
#ifndef ZARNOCK_TEST_NODE_VALIDATION_CHAINSTATE_CRASH_HARNESS_H
#define ZARNOCK_TEST_NODE_VALIDATION_CHAINSTATE_CRASH_HARNESS_H

#include <common/chainparams/chainparams.h>
#include <test/fixtures/chainstate_node.h>

#include <memory>

namespace crash_harness {

/** The kinds of node: 0 small blocks; 1 large blocks in small files with
 *  manual pruning; 2 large blocks unpruned; 3 large blocks in small files
 *  unpruned (a reindex has many files to go through); 4 small blocks on a
 *  network that recycles old coins (the coins database keeps a recycle
 *  index). */
inline test_chainstate::NodeSettings KindSettings(int kind)
{
    if (kind == 3) {
        test_chainstate::NodeSettings settings{test_chainstate::CrashNodeSettings(2)};
        settings.fastprune = true;
        return settings;
    }
    return test_chainstate::CrashNodeSettings(kind == 4 ? 0 : kind);
}

inline std::unique_ptr<const CChainParams> KindParams(int kind)
{
    CChainParams::RegTestOptions options;
    options.recycle = kind == 4;
    return CChainParams::MakeRegTest(options);
}

} // namespace crash_harness

#endif // ZARNOCK_TEST_NODE_VALIDATION_CHAINSTATE_CRASH_HARNESS_H
