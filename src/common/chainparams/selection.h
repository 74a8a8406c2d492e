// The chain options, the reading of the options that alter a network for
// testing, and the process-wide selection of the network's parameters.
//
// Start-up selects once, on the main thread, before other threads exist;
// afterwards the selection is only read, from any thread, without a lock.
#ifndef ZARNOCK_COMMON_CHAINPARAMS_SELECTION_H
#define ZARNOCK_COMMON_CHAINPARAMS_SELECTION_H

#include <common/chainparams/chainparams.h>
#include <util/names/chaintype.h>

#include <memory>

class ArgsManager;

/** Registers -chain, -regtest, -testactivationheight, -testnet, -testnet4,
 *  -vbparams, -signet, -signetchallenge and -signetseednode. */
void RegisterChainOptions(ArgsManager& args);

/**
 * The parameters of `chain` with the test options of `args` applied. Option
 * errors throw std::runtime_error with the offending value; a chain type
 * outside the five stops the program.
 */
std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, ChainType chain);

/**
 * Selects the base parameters of `chain` (and with them its configuration
 * section), then builds the parameters from the process option registry and
 * makes them current. When the build throws, the parameters selected before
 * stay current.
 */
void SelectChainParams(ChainType chain);

/** The selected parameters; stops the program when none is selected. */
const CChainParams& GetChainParams();

/** Fills activation-height and version-bits overrides from
 *  -testactivationheight and -vbparams; throws std::runtime_error on a
 *  malformed value. */
void HandleDeploymentArgs(const ArgsManager& args, CChainParams::DeploymentOptions& options);

/** Fills the signet options from -signetseednode, -signetchallenge and the
 *  deployment options. */
void ReadSigNetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options);

/** Fills the regtest options from -fastprune, the -test values "vip94" and
 *  "recycle", and the deployment options. */
void ReadRegTestOptions(const ArgsManager& args, CChainParams::RegTestOptions& options);

#endif // ZARNOCK_COMMON_CHAINPARAMS_SELECTION_H
