// The child of the coins database crash tests: opens the database in the
// given directory, finishes an interrupted flush as start-up would, then
// connects blocks of the crash model one flush at a time until it has
// connected the given number, is killed, or simulates a crash.
//
// Arguments: directory, crash ratio, batch size in bytes, number of blocks.
#include <node/coins/txdb.h>

#include <test/fixtures/coinsdb_crash_model.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("usage: coinsdb_crash_child <dir> <crash ratio> <batch bytes> <blocks>\n", stderr);
        return 2;
    }
    try {
        CCoinsViewDB db{DBParams{.path = argv[1], .cache_size = 1 << 20, .obfuscate = true},
                        CoinsDBOptions{.recycle_mode = coindb::RECYCLE_MODE_INDEX,
                                       .max_batch_bytes = std::stoul(argv[3]),
                                       .crash_ratio = std::stoi(argv[2])}};
        uint32_t block{crash_model::Recover(db)};
        const unsigned long blocks{std::stoul(argv[4])};
        for (unsigned long i = 0; i < blocks; ++i, ++block)
            crash_model::ConnectBlocks(db, block, block + 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coinsdb_crash_child: %s\n", e.what());
        return 1;
    }
    return 0;
}
