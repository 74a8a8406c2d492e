// importprunedfunds and removeprunedfunds: single transactions added with a
// merkle proof of their block, or removed, on a node that cannot rescan.
#include <wallet/rpc/wallet.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/merkleblock.h>
#include <consensus/serialize/streams.h>
#include <node/interfaces/chain.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/examples.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction/transaction.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace wallet {

// Each check narrows what the next one relies on: the transaction decodes, the proof agrees with
// its own header, that header belongs to a block in the wallet's chain, the transaction is among
// the proof's matches, and it concerns the wallet. Only then is it added, so a refused import
// leaves the wallet as it was.
RPCMethod importprunedfunds()
{
    return RPCMethod{
        "importprunedfunds",
        "Imports funds without rescan. Corresponding address or script must previously be included in "
        "wallet. "
        "Aimed towards pruned wallets. The end-user is responsible to import additional transactions that "
        "subsequently spend the imported outputs or rescan after the point in the blockchain the transaction "
        "is "
        "included.\n",
        {
            {"rawtransaction", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive until the call ends, even if it is
            // unloaded meanwhile; the reference below is only a shorter way to reach it.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            CMutableTransaction tx;
            // Only the form that allows for witness data is tried. There, an input count of zero
            // reads as the witness marker, which is why the error text speaks of at least one
            // input.
            if (!TransactionFromHex(tx, request.params[0].get_str(), /*try_no_witness=*/false,
                                    /*try_witness=*/true)) {
                throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                          "TX decode failed. Make sure the tx has at least one input.");
            }

            // The reader below only views these bytes, so the vector must outlive it and cannot be
            // a temporary.
            const std::vector<unsigned char> bytes{ParseHexParam(request.params[1], "proof")};
            SpanReader reader{std::span<const unsigned char>{bytes}};
            MerkleBlock proof;
            reader >> proof;
            std::vector<Txid> matches;
            std::vector<uint32_t> positions;
            // Fills the two vectors in step, so that positions[i] belongs to matches[i], and
            // returns the merkle root worked out from the tree. Equality with the header's root
            // shows only that the proof agrees with itself; whether the header is a real block's
            // is settled by the lookup below.
            if (proof.tree.ExtractMatches(matches, positions) != proof.header.hashMerkleRoot) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }

            // Taken after the decoding, which needs nothing from the wallet, and held to the end,
            // so that the lookup from the wallet's last block and the adding happen under one
            // hold.
            LockGuard lock{wallet.m_wallet_mutex};
            // The hash covers the whole header, merkle root included. A header made up to fit a
            // proof therefore has a hash that the chain does not know.
            const uint256 block_hash{proof.header.GetHash()};
            int height{-1};
            // The search goes back from the last block the wallet has processed, not from the
            // node's tip, so a block on another branch or one the wallet has not reached yet is
            // refused. On success it also fills in the height.
            if (!wallet.chain().lookupAncestorByHash(wallet.GetLastBlockHash(), block_hash,
                                                     interfaces::FoundBlock().height(height))) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }

            // Computed before tx is moved from further down. A txid leaves out witness data, as do
            // the leaves of the block's merkle tree, so the two can be compared.
            const Txid txid{tx.ComputeTxid()};
            size_t index{0};
            // With matches A, B, C and a txid equal to B the loop stops at 1. If none fits, or the
            // proof has no matches, index ends equal to the size, which the next test catches
            // before positions is indexed.
            while (index < matches.size() && matches[index] != txid)
                ++index;
            if (index == matches.size()) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                          "Transaction given doesn't exist in proof");
            }

            const CTransactionRef tx_ref{MakeTransactionRef(std::move(tx))};
            if (!wallet.IsMineTransaction(*tx_ref)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                          "No addresses in wallet correspond to included transaction");
            }
            // Records where the proof places the transaction: if the second match is leaf 7 of the
            // block, index is 1 and positions[1] is 7.
            const TxState state{TxStateConfirmed{block_hash, height, static_cast<int32_t>(positions[index])}};
            // A write that fails keeps the transaction in memory only; the
            // caller must learn that it was not stored.
            if (!wallet.AddToWallet(tx_ref, state, /*update_wtx=*/nullptr, /*rescanning_old_block=*/false)) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR,
                                          "Error: failed to write transaction to the wallet");
            }
            return UniValue{};
        }};
}

// The handler tests the deprecation switch before it reads the argument or takes the lock, so
// without the option the answer is the same deprecation error whatever txid was given.
RPCMethod removeprunedfunds()
{
    return RPCMethod{
        "removeprunedfunds",
        "(DEPRECATED) This feature will be removed in the next major release. Start zarnockd with the "
        "`-deprecatedrpc=removeprunedfunds` option in order to use this.\n"
        "Deletes the specified transaction from the wallet. Meant for use with pruned wallets and as a "
        "companion "
        "to importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{
            HelpExampleCommandLine("removeprunedfunds",
                                   "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"") +
            "\nAs a JSON-RPC call\n" +
            HelpExampleJsonRpc("removeprunedfunds",
                               "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            if (!wallet.chain().isDeprecatedRpcEnabled("removeprunedfunds")) {
                throw BuildRPCErrorObject(
                    RPC_METHOD_DEPRECATED,
                    "DEPRECATION WARNING: This feature will be removed in the next major "
                    "release. Start zarnockd with the `-deprecatedrpc=removeprunedfunds` "
                    "option in order to use this.");
            }
            LockGuard lock{wallet.m_wallet_mutex};
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            // RemoveTxs takes a list, and here it holds a single id. Its own error text is passed
            // on to the caller.
            const util::Result<void> removed{wallet.RemoveTxs({txid})};
            if (!removed) {
                throw BuildRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorMessage(removed).untranslated);
            }
            return UniValue{};
        }};
}

} // namespace wallet
