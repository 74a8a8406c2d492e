// -getinfo: a summary of the node, its network and its wallet, put together
// from one batch of four requests, and its printed form with optional
// colours.
#ifndef ZARNOCK_CLI_DASHBOARDS_GETINFO_H
#define ZARNOCK_CLI_DASHBOARDS_GETINFO_H

#include <cli/handlers/handlers.h>
#include <util/json/univalue.h>

#include <string>
#include <vector>

//! The colour setting of -getinfo without -color.
inline constexpr const char* COLOR_SETTING_DEFAULT{"auto"};

class GetinfoRequestHandler : public BaseRequestHandler
{
public:
    const int m_id_network{0};
    const int m_id_chain{1};
    const int m_id_wallet{2};
    const int m_id_balances{3};

    //! The batch of getnetworkinfo, getblockchaininfo, getwalletinfo and
    //! getbalances; throws "-getinfo takes no arguments" for any word.
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    //! The merged result, or the first failed answer of the network and
    //! chain requests; wallet errors only leave the wallet members out.
    UniValue HandleReply(const UniValue& batch) override;
};

/** Replaces the merged result by the dashboard text (a JSON string); a value
 *  with a non-null "error" is left as it is. Reads -color; throws for a
 *  value other than always, auto and never. */
void FormatGetinfoResult(UniValue& result);

/** The progress bar of the verification progress `p`: the cells and a blank
 *  below 0.99, nothing from there on. */
std::string VerificationProgressBar(double p);

#endif // ZARNOCK_CLI_DASHBOARDS_GETINFO_H
