// Transactions, blocks and headers from hex text, and the text and JSON forms
// of what reads: a transaction's hex reads back to the same transaction, its
// JSON form is written without fault, and the readers agree with the byte
// readers on the same bytes. Signature-hash names read back to their values.
#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/selection.h>
#include <common/textforms/core_io.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <crypto/bytes/hex_base.h>
#include <util/json/univalue.h>
#include <util/names/chaintype.h>
#include <util/strings/strencodings.h>

#include <string>

// The JSON form names output addresses in the selected network's form.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectChainParams(ChainType::Main);
    return 0;
}

namespace {

void CheckTransaction(const CMutableTransaction& mtx)
{
    const CTransaction tx{mtx};
    const std::string hex = TransactionToHex(tx);
    CMutableTransaction again;
    FUZZ_CHECK(TransactionFromHex(again, hex, /*try_no_witness=*/!tx.HasWitness(), /*try_witness=*/true));
    FUZZ_CHECK(CTransaction{again}.GetWitnessHash() == tx.GetWitnessHash());
    UniValue entry{UniValue::JOBJ};
    TxToUniv(tx, uint256{}, entry, /*include_hex=*/true, nullptr, TxVerbosity::SHOW_DETAILS, nullptr);
    FUZZ_CHECK(entry["hex"].get_str() == hex);
    FUZZ_CHECK(entry["txid"].get_str() == tx.GetHash().ToUint256().HexText());
    UniValue reread;
    FUZZ_CHECK(reread.parse_json(entry.to_json()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text{fuzz::AsText(data, size)};
    for (const auto& [legacy, witness] :
         {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
        CMutableTransaction tx;
        if (TransactionFromHex(tx, text, legacy, witness)) CheckTransaction(tx);
    }
    CBlock block;
    if (BlockFromHex(block, text)) {
        for (const auto& tx : block.vtx)
            CheckTransaction(CMutableTransaction{*tx});
    }
    CBlockHeader header;
    FUZZ_CHECK(BlockHeaderFromHex(header, text) == (IsHexString(text) && text.size() >= 160));

    // The same bytes as hex.
    const std::string hex = BytesToHex(std::span{data, size});
    CMutableTransaction from_bytes;
    if (TransactionFromHex(from_bytes, hex, true, true)) {
        FUZZ_CHECK(TransactionToHex(CTransaction{from_bytes}) == hex);
    }

    for (int value : {0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) {
        const auto back = SighashFromName(SighashToName(value));
        FUZZ_CHECK(back && *back == value);
    }
    const auto named = SighashFromName(text);
    if (named) FUZZ_CHECK(*named == 0 || !SighashToName(*named).empty());
    return 0;
}
