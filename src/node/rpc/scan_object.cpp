#include <node/rpc/scan_object.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/descriptor.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/server.h>
#include <util/format/tinyformat.h>

#include <memory>
#include <string>
#include <utility>

namespace {
constexpr std::pair<int64_t, int64_t> DEFAULT_SCAN_RANGE{0, 1000};
} // namespace

std::vector<CScript> ExpandScanObjectScripts(const UniValue& scanobject, FlatSigningProvider& provider,
                                             bool expand_priv, const std::function<void()>& interruption_point)
{
    std::string desc_str;
    std::pair<int64_t, int64_t> range = DEFAULT_SCAN_RANGE;
    if (scanobject.kind() == UniValue::JSTR) {
        desc_str = scanobject.get_str();
    } else if (scanobject.kind() == UniValue::JOBJ) {
        const UniValue& desc_uni = scanobject["desc"];
        if (desc_uni.kind() == UniValue::JNULL) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Descriptor needs to be provided in scan object");
        }
        desc_str = desc_uni.get_str();
        const UniValue& range_uni = scanobject["range"];
        if (range_uni.kind() != UniValue::JNULL) range = ParseRangeParam(range_uni);
    } else {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Scan object needs to be either a string or an object");
    }

    std::string error;
    std::vector<std::unique_ptr<Descriptor>> descs =
        ParseDescriptorString(desc_str, provider, error, /*require_checksum=*/false);
    if (descs.empty()) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
    if (!descs[0]->IsRange()) range = {0, 0};

    std::vector<CScript> ret;
    for (int64_t pos = range.first; pos <= range.second; ++pos) {
        // A range may hold a million positions: let a shutdown stop it.
        if (interruption_point) {
            interruption_point();
        } else {
            RPCInterruptionPoint();
        }
        for (const auto& desc : descs) {
            std::vector<CScript> scripts;
            if (!desc->Expand(static_cast<int>(pos), provider, scripts, provider)) {
                // The text as given may hold private keys: quote its public
                // form, as getdescriptorinfo shows it.
                throw BuildRPCErrorObject(
                    RPC_INVALID_ADDRESS_OR_KEY,
                    tinyformat::FormatToString("Cannot derive script without private keys: '%s'",
                                               descs.front()->ToString()));
            }
            if (expand_priv) desc->ExpandPrivate(static_cast<int>(pos), provider, provider);
            ret.insert(ret.end(), scripts.begin(), scripts.end());
        }
    }
    return ret;
}
