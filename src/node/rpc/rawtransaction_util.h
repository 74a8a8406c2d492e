// Raw transactions from RPC arguments: unsigned transactions built from the
// inputs, outputs, lock time, version and replaceable flag that several
// commands share, and the RPC side of signing one: the previous outputs the
// caller describes, read into a coin map and a signing provider, and the
// result object of a finished signing run.
//
// Failures are JSON-RPC error objects; the type and integer errors of the
// UniValue getters pass through unchanged. Nothing here keeps state.
#ifndef ZARNOCK_NODE_RPC_RAWTRANSACTION_UTIL_H
#define ZARNOCK_NODE_RPC_RAWTRANSACTION_UTIL_H

#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/script/signingprovider.h>
#include <consensus/amount/amount.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <util/json/univalue.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

//! The lowest and highest transaction version a raw transaction may have.
inline constexpr uint32_t RAW_TX_MIN_VERSION{1};
inline constexpr uint32_t RAW_TX_MAX_VERSION{3};
//! The highest sequence number that signals replaceability.
inline constexpr uint32_t MAX_REPLACEABLE_SEQUENCE{0xfffffffd};

/**
 * A new transaction with the lock time (null for 0), the version (1 to 3),
 * the inputs and the outputs. With `rbf` true and some input, at least one
 * input must signal replaceability. Checks run in argument order: lock time,
 * version, inputs, outputs, replaceability. `interruption_point`, when set,
 * runs before each input and each output (a request may list hundreds of
 * thousands); what it throws ends the construction.
 */
CMutableTransaction ConstructRawTransaction(const UniValue& inputs_in, const UniValue& outputs_in,
                                            const UniValue& locktime, std::optional<bool> rbf,
                                            uint32_t version,
                                            const std::function<void()>& interruption_point = {});

/**
 * Appends one input per element of `inputs_in` (an array or null): its
 * "txid", "vout" and, when a number, "sequence". The default sequence signals
 * replaceability unless `rbf` is false; then it is final for lock time 0 and
 * just below final otherwise, so the lock time must be set first. Inputs
 * appended before a failure stay. `interruption_point`, when set, runs
 * before each input.
 */
void AddRawInputs(CMutableTransaction& tx, const UniValue& inputs_in, std::optional<bool> rbf,
                  const std::function<void()>& interruption_point = {});

//! Appends the outputs of `outputs_in` (see ParseRawOutputs) in their order;
//! nothing unless all of them parse.
void AddRawOutputs(CMutableTransaction& tx, const UniValue& outputs_in,
                   const std::function<void()>& interruption_point = {});

//! The outputs as one object: an object as it is, an array of one-member
//! objects as their members in order (repeated keys kept).
UniValue NormalizeOutputsArg(const UniValue& outputs_in);

//! The (destination, amount) of each member in order: "data" (at most once)
//! gives an OP_RETURN output of the hex bytes worth 0, any other key is an
//! address, used at most once, with an amount in KZQ. `interruption_point`,
//! when set, runs before each member.
std::vector<std::pair<CTxDestination, CAmount>>
ParseRawOutputs(const UniValue& outputs, const std::function<void()>& interruption_point = {});

//! The coins a signing run reads, by outpoint.
using CoinMap = std::map<COutPoint, Coin>;

/**
 * Adds `key` and its public key to the keystore under the key id; an id
 * already present keeps its entries. A compressed key also brings the
 * taproot output of its x-only key without a script tree, so that a coin
 * paying to that output signs through the key path with the tweaked key.
 */
void AddKeyToKeystore(FlatSigningProvider& keystore, const CKey& key);

/**
 * Reads the previous outputs that the caller describes (null or an array of
 * objects with "txid", "vout", "scriptPubKey" and optionally "amount",
 * "redeemScript", "witnessScript") into `coins`, replacing entries; a coin
 * without "amount" is worth MAX_MONEY, and each has height 1. With a
 * `keystore`, the redeem or witness script of a script-hash output is
 * required, checked against the output and added to the keystore.
 */
void SignTransactionWithKeys(const UniValue& prevtxs, FlatSigningProvider* keystore, CoinMap& coins);

/**
 * Fills `result` from a finished signing run: "hex" and "complete"
 * (replaced in place when present), and, when some input failed, "errors"
 * with one entry per failed input in index order ahead of any entries that
 * were already there. An input that lacked the amount of its coin fails the
 * call with -3 instead, leaving `result` untouched.
 */
void SignTransactionAndReport(const CMutableTransaction& mtx, bool complete, const CoinMap& coins,
                              const std::map<int, bilingual_str>& input_errors, UniValue& result);

/**
 * Signs every input of `mtx` it can from `keystore` and the coins, with the
 * sighash named by `hashType` (null: the default), and fills `result` as
 * SignTransactionAndReport does.
 */
void SignRawTransactionWithProvider(CMutableTransaction& mtx, const SigningProvider& keystore, const CoinMap& coins,
                                    const UniValue& hashType, UniValue& result);

#endif // ZARNOCK_NODE_RPC_RAWTRANSACTION_UTIL_H
