// The result documentation of a transaction decoded to JSON, shared by every
// command that returns one: the same node tree for help texts, the service
// description and the check of returned values, with the optional members
// each command adds and the elision that shortens help which refers to
// another command's layout.
#ifndef ZARNOCK_NODE_RPC_TX_DOC_H
#define ZARNOCK_NODE_RPC_TX_DOC_H

#include <node/rpc/util.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

//! How TxDoc elides the top-level nodes in help.
enum class ElisionMode : int32_t {
    None = 0,           //!< nothing elided
    WithSummary = 1,    //!< one summary row; "fee" (and "vin" under vin_inner_elision) stay
    WithoutSummary = 2, //!< left out silently; "vin" stays under vin_inner_elision
};

struct TxDocOptions
{
    //! The description of the top-level "txid".
    std::string txid_doc{};
    //! Each output gets "ischange".
    bool ischange{false};
    ElisionMode elision_mode{ElisionMode::None};
    //! The summary row of ElisionMode::WithSummary (required there).
    std::optional<std::string> elision_summary{};
    //! Each input gets "prevout", optional when prevout_optional.
    bool prevout{false};
    bool prevout_optional{false};
    //! The top-level "fee" and "hex".
    bool fee{false};
    bool hex{false};
    //! The description of each input object; only with vin_inner_elision.
    std::optional<std::string> vin_item_doc{};
    //! Replace the default descriptions; only with prevout and fee.
    std::optional<std::string> prevout_doc{};
    std::optional<std::string> fee_doc{};
    //! When set, the members of each input but "prevout" are elided in help
    //! behind this summary.
    std::optional<std::string> vin_inner_elision{};
};

//! The top-level nodes of a transaction object (the caller wraps them in its
//! own object node). Options that contradict each other fail a non-fatal
//! check before anything is built.
std::vector<RPCResult> TxDoc(const TxDocOptions& opts);

#endif // ZARNOCK_NODE_RPC_TX_DOC_H
