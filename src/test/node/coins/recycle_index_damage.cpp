// Damages the recycle height index of a stopped node's coins database, so
// that the end-to-end tests can watch a recycle index check find it:
//
//   recycle_index_damage <chainstate directory> delete
//       erases the first height-index entry;
//   recycle_index_damage <chainstate directory> lower
//       moves the first entry one height down (its coin keeps its height).
//
// Prints the entry it changed as "<txid> <vout> <height>" (the height the
// entry had), or fails with exit code 1.
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <node/coins/txdb.h>
#include <node/kvstore/dbwrapper.h>
#include <util/files/fs.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <chainstate directory> delete|lower\n", argv[0]);
        return 1;
    }
    const std::string action{argv[2]};
    if (action != "delete" && action != "lower") return 1;
    try {
        CDBWrapper store{DBParams{.path = fs::path{argv[1]}, .cache_size = 1 << 20}};
        std::unique_ptr<CDBIterator> it{store.CreateIterator()};
        it->Seek(coindb::DB_RECYCLE_INDEX);
        if (!it->IsValid() || it->RawKey().empty() ||
            it->RawKey()[0] != std::byte{coindb::DB_RECYCLE_INDEX}) {
            std::fprintf(stderr, "no height-index entry\n");
            return 1;
        }
        const std::vector<std::byte> key{it->RawKey().begin(), it->RawKey().end()};
        uint32_t height{0};
        COutPoint outpoint;
        coindb::ReadRecycleIndexKey(key, height, outpoint);
        it.reset();

        CDBBatch batch{store};
        batch.DeleteSerialized(key);
        if (action == "lower") {
            if (height == 0) return 1;
            DataStream value;
            value << uint8_t{0};
            batch.PutSerialized(coindb::RecycleIndexKey(height - 1, outpoint), value);
        }
        store.WriteBatch(batch, /*fSync=*/true);
        std::printf("%s %u %u\n", outpoint.hash.HexText().c_str(), outpoint.n, height);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
