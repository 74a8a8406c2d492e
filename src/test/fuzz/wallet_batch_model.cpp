// Random batch, transaction and cursor sequences on an in-memory wallet
// database against a std::map model: every read, cursor walk and prefix
// deletion agrees with the model; an abort restores the model's state at
// the begin.
#include <test/fuzz/util/fuzz.h>

#include <common/chainparams/selection.h>
#include <wallet/sqlite/sqlite.h>

#include <map>
#include <optional>
#include <vector>

using namespace wallet;

namespace {
using Bytes = std::vector<uint8_t>;

// Each call builds a fresh stream, so a stream consumed by the batch cannot affect a later call
// for the same key.
DataStream S(const Bytes& b) { return DataStream{std::span<const uint8_t>{b}}; }
Bytes B(const DataStream& s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}
// The size test comes first because std::equal walks the whole prefix and would read past a
// shorter key. An empty prefix matches every key.
bool StartsWith(const Bytes& key, const Bytes& prefix)
{
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}
/** The keys a prefix cursor walks: from the prefix up to its successor. */
bool InRange(const Bytes& key, const Bytes& prefix)
{
    // The range is wider than the set of keys with the prefix. Prefix {01, ff} gives the end {02,
    // 00}, and key {02} sorts below that, so it counts as in range although StartsWith rejects it.
    if (key < prefix) return false;
    Bytes end = prefix;
    while (!end.empty() && end.back() == 0xff)
        end.pop_back();
    // An empty prefix, or one made of 0xFF bytes alone, has no successor, so the walk runs to the
    // last key.
    if (end.empty()) return true;
    // The last byte cannot be 0xFF here, so the increment does not wrap.
    end.back()++;
    // Bytes past the raised one were 0xFF and become 0x00.
    end.resize(prefix.size(), 0x00);
    return key < end;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SelectChainParams(ChainType::Regtest);
    fuzz::Input input{data, size};
    auto db = MakeInMemoryWalletDatabase();
    auto batch = db->NewBatch();
    // The model holds the state the batch should show, including writes not yet committed. The
    // optional copy is set exactly while a transaction is open, so it also tells which transaction
    // calls must succeed.
    std::map<Bytes, Bytes> model;
    std::optional<std::map<Bytes, Bytes>> at_begin;
    // Short keys over a small alphabet so that prefixes and 0xFF ends meet.
    auto key = [&] {
        Bytes k = input.Bytes(input.Range<size_t>(0, 3));
        // Bytes fold to 00 to 03 or ff: 0x46 becomes 02 and 0x85 becomes ff.
        for (auto& b : k)
            b = (b & 0x80) ? 0xff : (b & 0x03);
        return k;
    };
    for (int step = 0; step < 200 && !input.Empty(); ++step) {
        switch (input.Range<int>(0, 8)) {
        case 0: {
            const Bytes k = key(), v = input.Bytes(input.Range<size_t>(0, 4));
            const bool overwrite = input.Bool();
            const bool exists = model.count(k) > 0;
            const bool ok = batch->WriteRaw(S(k), S(v), overwrite);
            // A write without overwrite must fail on an existing key, and the model then keeps the
            // old value.
            FUZZ_CHECK(ok == (overwrite || !exists));
            if (ok) model[k] = v;
            break;
        }
        case 1: {
            const Bytes k = key();
            // Deleting an absent key must also succeed.
            FUZZ_CHECK(batch->DeleteRaw(S(k)));
            model.erase(k);
            break;
        }
        case 2: {
            const Bytes k = key();
            DataStream value;
            const bool found = batch->ReadRaw(S(k), value);
            FUZZ_CHECK(found == (model.count(k) > 0));
            if (found) FUZZ_CHECK(B(value) == model[k]);
            FUZZ_CHECK(batch->ExistsRaw(S(k)) == found);
            break;
        }
        case 3: {
            const Bytes p = key();
            FUZZ_CHECK(batch->DeletePrefix(std::as_bytes(std::span{p})));
            // Deletion is checked by exact prefix, unlike the cursor in the next case, which is
            // checked by range.
            std::erase_if(model, [&](const auto& kv) { return StartsWith(kv.first, p); });
            break;
        }
        case 4: {
            const Bytes p = key();
            auto cursor = batch->GetNewPrefixCursor(std::as_bytes(std::span{p}));
            FUZZ_CHECK(cursor != nullptr);
            std::map<Bytes, Bytes> seen;
            DataStream k, v;
            DatabaseCursor::Status status;
            while ((status = cursor->Next(k, v)) == DatabaseCursor::Status::Record)
                seen[B(k)] = B(v);
            FUZZ_CHECK(status == DatabaseCursor::Status::End);
            std::map<Bytes, Bytes> expected;
            for (const auto& [mk, mv] : model) {
                if (InRange(mk, p)) expected[mk] = mv;
            }
            FUZZ_CHECK(seen == expected);
            break;
        }
        case 5: {
            const bool ok = batch->TxnBegin();
            // A second begin inside an open transaction must be refused and must leave the first
            // snapshot in place.
            FUZZ_CHECK(ok == !at_begin.has_value());
            if (ok) at_begin = model;
            break;
        }
        case 6: {
            const bool ok = batch->TxnCommit();
            FUZZ_CHECK(ok == at_begin.has_value());
            // A commit keeps the model as it is and only drops the snapshot; a refused commit had
            // none to drop.
            at_begin.reset();
            break;
        }
        case 7: {
            const bool ok = batch->TxnAbort();
            FUZZ_CHECK(ok == at_begin.has_value());
            // The model is restored before the reset below discards the snapshot.
            if (ok) model = *at_begin;
            at_begin.reset();
            break;
        }
        case 8: {
            auto cursor = batch->GetNewCursor();
            std::map<Bytes, Bytes> seen;
            DataStream k, v;
            while (cursor->Next(k, v) == DatabaseCursor::Status::Record)
                seen[B(k)] = B(v);
            FUZZ_CHECK(seen == model);
            break;
        }
        }
        // Checked after every step, so an operation that silently ends or opens a transaction is
        // caught at once.
        FUZZ_CHECK(batch->HasActiveTxn() == at_begin.has_value());
    }
    return 0;
}
