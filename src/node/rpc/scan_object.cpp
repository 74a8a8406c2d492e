/*
 * Turns the scan objects of a request into output scripts. ParseScanObject yields descriptors with
 * one inclusive range, and ExpandScanObject walks that range and hands the scripts of each
 * descriptor to a visitor. ScanObjectScripts and ExpandScanObjectScripts are collectors on top of
 * it: the first drops the derived keys, the second gathers them in the caller's provider.
 * CheckScanObjectsPositions adds up the work of a whole list without expanding it, and
 * DeriveScanObjectAt repeats a single position for its keys.
 */
#include <node/rpc/scan_object.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/descriptor.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/call_positions.h>
#include <node/rpc/server.h>
#include <util/format/tinyformat.h>

#include <memory>
#include <string>
#include <utility>

namespace {
// Both ends are included, so a ranged descriptor without a "range" covers 1001 positions.
constexpr std::pair<int64_t, int64_t> DEFAULT_SCAN_RANGE{0, 1000};
} // namespace

// Keys contained in the descriptor text end up in the provider, which later expansion has to be
// given. A plain string takes the default range; only the object form can set another.
ScanObject ParseScanObject(const UniValue& scanobject, FlatSigningProvider& provider)
{
    std::string desc_str;
    std::pair<int64_t, int64_t> range = DEFAULT_SCAN_RANGE;
    if (scanobject.kind() == UniValue::JSTR) {
        desc_str = scanobject.get_str();
    } else if (scanobject.kind() == UniValue::JOBJ) {
        // A missing member reads as null, so an absent "desc" and an explicit null get the same
        // error.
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
    // An unranged descriptor gives the same scripts at every position, so one position is enough;
    // the default range would repeat them 1001 times. A range that the caller gave is dropped here
    // too.
    if (!descs[0]->IsRange()) range = {0, 0};
    return {std::move(descs), range};
}

void CheckScanObjectsPositions(const UniValue& scanobjects)
{
    CallPositions positions;
    for (const UniValue& scanobject : scanobjects.element_values()) {
        // Parsing derives nothing; the keys read here are dropped with the
        // descriptors, so that only one object is held at a time.
        FlatSigningProvider scratch;
        const ScanObject parsed{ParseScanObject(scanobject, scratch)};
        positions.Add(DescriptorPositions(RangeSize(parsed.range.first, parsed.range.second), parsed.descs.size()));
    }
    // Checked after the loop, so that the sum over all objects counts and not each object alone. A
    // malformed object throws from the loop before this is reached.
    positions.Check();
}

// Positions form the outer loop and descriptors the inner one: range 5 to 6 with two descriptors
// visits both at 5, then both at 6. The scripts passed to the visitor live only for that call. A
// failure throws in the middle of the walk, so whatever the visitor did for earlier positions
// remains.
void ExpandScanObject(const ScanObject& object, const FlatSigningProvider& keys, FlatSigningProvider* derived,
                      const std::function<void()>& interruption_point, const ScanPositionVisitor& visit)
{
    for (int64_t pos = object.range.first; pos <= object.range.second; ++pos) {
        // A range may hold a million positions: let a shutdown stop it.
        if (interruption_point) {
            interruption_point();
        } else {
            RPCInterruptionPoint();
        }
        // Without a caller that keeps them, the keys and origins of a
        // position are dropped with it: a million positions then hold only
        // their scripts.
        FlatSigningProvider scratch;
        FlatSigningProvider& out{derived ? *derived : scratch};
        for (const auto& desc : object.descs) {
            std::vector<CScript> scripts;
            // Expansion can fail for a hardened derivation step, for instance, which cannot be
            // computed from a public key.
            if (!desc->Expand(static_cast<int>(pos), keys, scripts, out)) {
                // The text as given may hold private keys: quote its public
                // form, as getdescriptorinfo shows it.
                throw BuildRPCErrorObject(
                    RPC_INVALID_ADDRESS_OR_KEY,
                    tinyformat::FormatToString("Cannot derive script without private keys: '%s'",
                                               object.descs.front()->ToString()));
            }
            visit(*desc, pos, scripts);
        }
    }
}

// The scripts are discarded; the call is made for the keys and origins that expansion adds. The
// provider is both source and target, so it must already hold the keys that ParseScanObject read
// for this object.
void DeriveScanObjectAt(const ScanObject& object, int64_t pos, FlatSigningProvider& provider)
{
    for (const auto& desc : object.descs) {
        std::vector<CScript> scripts;
        // The position expanded once already, with the same keys.
        desc->Expand(static_cast<int>(pos), provider, scripts, provider);
    }
}

std::vector<CScript> ScanObjectScripts(const UniValue& scanobject, const std::function<void()>& interruption_point)
{
    FlatSigningProvider keys;
    const ScanObject object{ParseScanObject(scanobject, keys)};
    std::vector<CScript> ret;
    // With no provider for derived data, memory grows with the collected scripts alone. They are
    // kept in visiting order, duplicates included.
    ExpandScanObject(object, keys, /*derived=*/nullptr, interruption_point,
                     [&](const Descriptor&, int64_t, std::vector<CScript>& scripts) {
                         ret.insert(ret.end(), scripts.begin(), scripts.end());
                     });
    return ret;
}

std::vector<CScript> ExpandScanObjectScripts(const UniValue& scanobject, FlatSigningProvider& provider,
                                             bool expand_priv, const std::function<void()>& interruption_point)
{
    const ScanObject object{ParseScanObject(scanobject, provider)};
    std::vector<CScript> ret;
    // The same provider supplies the keys and receives what is derived, so after the call it holds
    // the data of every position in the range.
    ExpandScanObject(object, provider, &provider, interruption_point,
                     [&](const Descriptor& desc, int64_t pos, std::vector<CScript>& scripts) {
                         // Public expansion does not add the private keys of a position; this step
                         // derives them from the ones parsing left in the provider.
                         if (expand_priv) desc.ExpandPrivate(static_cast<int>(pos), provider, provider);
                         ret.insert(ret.end(), scripts.begin(), scripts.end());
                     });
    return ret;
}
