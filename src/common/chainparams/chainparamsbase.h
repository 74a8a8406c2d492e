// The two values of a network that are needed before its full parameters
// exist: the default JSON-RPC port and the network's data subdirectory.
#ifndef ZARNOCK_COMMON_CHAINPARAMS_CHAINPARAMSBASE_H
#define ZARNOCK_COMMON_CHAINPARAMS_CHAINPARAMSBASE_H

#include <util/names/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

//! Never changes after construction.
struct ChainBaseParams {
    ChainBaseParams(uint16_t port, std::string dir) : rpc_port{port}, data_dir{std::move(dir)} {}

    //! The default JSON-RPC port.
    const uint16_t rpc_port;
    //! Subdirectory of the data directory; empty for the main network.
    const std::string data_dir;
};

//! The base parameters of a network; a value outside the five stops the
//! program.
std::unique_ptr<const ChainBaseParams> MakeBaseChainParams(ChainType chain);

//! The data subdirectories of the networks that have one (every network
//! but the main one, whose files lie in the data directory itself).
std::vector<std::string> NetworkDataSubdirectories();

/**
 * Makes the base parameters of `chain` the process's selection and selects
 * the network's configuration section in `gArgs`. Called once at start-up,
 * before other threads exist.
 */
void SelectBaseChainParams(ChainType chain);

//! The selected base parameters; stops the program when none is selected.
const ChainBaseParams& GetBaseChainParams();

#endif // ZARNOCK_COMMON_CHAINPARAMS_CHAINPARAMSBASE_H
