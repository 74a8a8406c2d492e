#include <node/rpc/psbt_args.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/psbt_map.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/server.h>
#include <util/base/result.h>
#include <util/strings/strencodings.h>

#include <span>

PartiallySignedTransaction DecodePSBTArgument(const std::string& text)
{
    // A PSBT may hold millions of records: a shutdown ends the reading.
    const PSBTRecordCheck check{RPCInterruptionPoint};
    util::Result<PartiallySignedTransaction> psbt{DecodePSBTFromBase64(text)};
    if (!psbt) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                  "TX decode failed " + util::ResultErrorMessage(psbt).untranslated);
    }
    return std::move(*psbt);
}

std::string EncodePSBTToBase64(const PartiallySignedTransaction& psbt)
{
    // Counted first so that the text takes one allocation, then encoded as
    // it is serialised: no byte copy of the whole PSBT is built.
    SizeCounter counter;
    psbt.Serialize(counter);
    std::string text;
    text.reserve((counter.size() + 2) / 3 * 4);
    Base64Writer writer{text};
    psbt.Serialize(writer);
    writer.Finish();
    return text;
}

void SerializeMutableTransaction(const CMutableTransaction& tx, DataStream& stream, bool allow_witness)
{
    SerializeTransaction(tx, stream, TxFormatParams{.allow_witness = allow_witness});
}

std::string SerializedTransactionHex(const CMutableTransaction& tx)
{
    DataStream stream;
    SerializeMutableTransaction(tx, stream, /*allow_witness=*/true);
    return BytesToHex(std::span{stream.data(), stream.size()});
}
