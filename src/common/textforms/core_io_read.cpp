// Readers of transactions, blocks and block headers from hex text.
#include <common/textforms/core_io.h>

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <util/strings/strencodings.h>

#include <exception>
#include <optional>
#include <span>
#include <vector>

namespace {

/** Longer scripts can never run. */
constexpr size_t MAX_SANE_SCRIPT_SIZE = 10000;

bool IsSaneScript(const CScript& script) { return script.HasOnlyKnownOps() && script.size() <= MAX_SANE_SCRIPT_SIZE; }

/** The transaction in bytes, read in the given form, when it reads without
 *  error and uses every byte. */
std::optional<CMutableTransaction> ReadWhole(const std::vector<unsigned char>& bytes, const TxFormatParams& params)
{
    try {
        SpanReader reader{std::span{bytes}};
        CMutableTransaction tx;
        reader >> params(tx);
        if (!reader.empty()) return std::nullopt;
        return tx;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/** Reads one value from all of hex (bytes after it are ignored). */
template<typename T>
bool ReadFromHex(T&& value, const std::string& hex)
{
    if (!IsHexString(hex)) return false;
    const std::vector<unsigned char> bytes = HexToBytes(hex);
    try {
        SpanReader reader{std::span{bytes}};
        reader >> std::forward<T>(value);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

bool HasSaneScripts(const CMutableTransaction& tx)
{
    const bool coinbase = tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
    if (!coinbase) {
        for (const CTxIn& in : tx.vin) {
            if (!IsSaneScript(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!IsSaneScript(out.scriptPubKey)) return false;
    }
    return true;
}

bool TransactionFromHex(CMutableTransaction& tx, const std::string& hex, bool try_no_witness, bool try_witness)
{
    if (!IsHexString(hex)) return false;
    const std::vector<unsigned char> bytes = HexToBytes(hex);

    // Some byte strings read both ways; the witness reading wins unless
    // only the legacy one has sane scripts.
    std::optional<CMutableTransaction> extended;
    if (try_witness) {
        extended = ReadWhole(bytes, TX_FORM_WITNESS);
        if (extended && HasSaneScripts(*extended)) {
            tx = std::move(*extended);
            return true;
        }
    }
    if (try_no_witness) {
        std::optional<CMutableTransaction> legacy = ReadWhole(bytes, TX_FORM_LEGACY);
        if (legacy && (!extended || HasSaneScripts(*legacy))) {
            tx = std::move(*legacy);
            return true;
        }
    }
    if (extended) {
        tx = std::move(*extended);
        return true;
    }
    return false;
}

bool BlockFromHex(CBlock& block, const std::string& hex) { return ReadFromHex(TX_FORM_WITNESS(block), hex); }

bool BlockHeaderFromHex(CBlockHeader& header, const std::string& hex) { return ReadFromHex(header, hex); }
