// The compact forms of the coins database: amounts (far beyond the money
// range) survive the compact integer; any script written compactly reads back as itself (or as the
// unspendable stand-in when too long); any compact bytes that read give an
// output whose compact form reads back to the same output.
#include <test/fuzz/util/fuzz.h>

#include <consensus/chain/compressor.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>

#include <ios>

namespace {

CTxOut ReadOutput(DataStream& s)
{
    CTxOut out;
    s >> WithFormatter<CompactOutputFormatter>(out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    // The compact integer takes about nine times the amount; below a tenth of
    // the 64-bit range it cannot wrap, and every amount of money is there.
    const uint64_t amount = in.Integral<uint64_t>() % (UINT64_MAX / 10 + 1);
    FUZZ_CHECK(DecodeCompactAmount(EncodeCompactAmount(amount)) == amount);

    // Bytes as a script.
    const CScript script(data, data + size);
    CompactScriptBytes compact;
    if (EncodeCompactScript(script, compact)) {
        FUZZ_CHECK(compact.size() == 1 + SpecialScriptSize(compact[0]));
        const CompactScriptBytes payload(compact.begin() + 1, compact.end());
        CScript rebuilt;
        FUZZ_CHECK(DecompressScript(rebuilt, compact[0], payload));
        FUZZ_CHECK(rebuilt == script);
    }
    {
        DataStream s;
        const CTxOut out{static_cast<CAmount>(amount), script};
        s << WithFormatter<CompactOutputFormatter>(out);
        const CTxOut back = ReadOutput(s);
        FUZZ_CHECK(s.empty());
        FUZZ_CHECK(back.nValue == static_cast<CAmount>(amount));
        if (script.size() <= MAX_COMPACT_SCRIPT_SIZE) {
            FUZZ_CHECK(back.scriptPubKey == script);
        } else {
            FUZZ_CHECK(back.scriptPubKey == CScript{} << OP_RETURN);
        }
    }

    // Bytes as the compact form.
    DataStream s{std::span{data, size}};
    CTxOut first;
    try {
        first = ReadOutput(s);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    DataStream again;
    again << WithFormatter<CompactOutputFormatter>(first);
    const CTxOut second = ReadOutput(again);
    FUZZ_CHECK(second.scriptPubKey == first.scriptPubKey);
    if (static_cast<uint64_t>(first.nValue) <= UINT64_MAX / 10) FUZZ_CHECK(second.nValue == first.nValue);
    return 0;
}
