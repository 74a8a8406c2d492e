/*
 * Connects the REST endpoints to the HTTP server through one constant table that pairs a URI
 * prefix with a function. Start-up walks the table and registers a prefix handler per row, and
 * shutdown walks the same table to remove them, so both follow from a row added there. A request
 * reaches its endpoint through RunRestEndpoint, which catches what the endpoint throws.
 */
#include <node/rest/rest.h>

#include <node/http/dispatch.h>
#include <node/rest/rest_common.h>
#include <node/rest/rest_endpoints.h>

#include <array>
#include <string>
#include <string_view>

namespace {

struct RestEndpoint
{
    std::string_view prefix;
    RestEndpointFn endpoint;
};

// The HTTP server tries handlers in registration order and the first
// matching prefix wins: "/rest/block/notxdetails/" must come before
// "/rest/block/", and "/rest/deploymentinfo/" before "/rest/deploymentinfo".
constexpr std::array<RestEndpoint, 14> REST_ENDPOINTS{{
    {"/rest/tx/", RestTx},
    {"/rest/block/notxdetails/", RestBlockNoTxDetails},
    {"/rest/block/", RestBlockExtended},
    {"/rest/blockpart/", RestBlockPart},
    {"/rest/blockfilter/", RestBlockFilter},
    {"/rest/blockfilterheaders/", RestFilterHeaders},
    {"/rest/chaininfo", RestChainInfo},
    {"/rest/mempool/", RestMempool},
    {"/rest/headers/", RestHeaders},
    {"/rest/getutxos", RestGetUtxos},
    {"/rest/deploymentinfo/", RestDeploymentInfo},
    {"/rest/deploymentinfo", RestDeploymentInfo},
    {"/rest/blockhashbyheight/", RestBlockHashByHeight},
    {"/rest/spenttxouts/", RestSpentTxOuts},
}};

} // namespace

void StartREST(const std::any& context)
{
    for (const RestEndpoint& row : REST_ENDPOINTS) {
        // The lambda captures the context and the function pointer by value, because it runs after
        // this call has returned.
        RegisterHTTPHandler(
            std::string{row.prefix}, /*exact_match=*/false,
            [context, endpoint = row.endpoint](HTTPRequest* req, const std::string& rest_part) {
                RunRestEndpoint(endpoint, context, req, rest_part);
            });
    }
}

void InterruptREST() {}

void UnregisterRESTHandlers()
{
    // Uses the same prefix and match mode as StartREST.
    for (const RestEndpoint& row : REST_ENDPOINTS) {
        UnregisterHTTPHandler(std::string{row.prefix}, /*exact_match=*/false);
    }
}
