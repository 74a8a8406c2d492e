#include <node/rpc/psbt_args.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/serialize/streams.h>
#include <util/base/result.h>
#include <util/strings/strencodings.h>

#include <span>

PartiallySignedTransaction DecodePSBTArgument(const std::string& text)
{
    util::Result<PartiallySignedTransaction> psbt{DecodePSBTFromBase64(text)};
    if (!psbt) {
        throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                  "TX decode failed " + util::ResultErrorMessage(psbt).untranslated);
    }
    return std::move(*psbt);
}

std::string EncodePSBTToBase64(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return Base64Encode(
        std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
}
