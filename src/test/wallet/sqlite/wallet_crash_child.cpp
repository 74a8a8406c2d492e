// The child of the wallet crash tests: writes records in transactions of
// 1 to 500 records into a wallet database and reports each commit on its
// standard output after the commit returned, until it is killed.
//   wallet_crash_child <wallet dir> <round> <seed> [arm]
// With "arm" the preloaded io fault library is armed once the database is open.
//   wallet_crash_child <wallet dir> <round> <seed> backup <dest>
// writes one transaction, then backs the database up to <dest> again and
// again, printing "B" after each backup.
// A record key is round (1 byte), transaction number (4 bytes big-endian)
// and index (2 bytes big-endian); a commit line is "C <txn> <count>".
#include <common/chainparams/selection.h>
#include <util/random/random.h>
#include <wallet/sqlite/sqlite.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

using namespace wallet;

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) return 2;
    SelectChainParams(ChainType::Regtest);
    const fs::path dir{std::string{argv[1]}};
    const int round = std::atoi(argv[2]);
    FastRandomContext rng{/*deterministic=*/true};
    for (int i = 0; i < std::atoi(argv[3]); ++i)
        rng.Next64();
    DatabaseStatus status;
    bilingual_str error;
    auto db = OpenSQLiteDatabase(dir, DatabaseOptions{}, status, error);
    if (!db) {
        std::fprintf(stderr, "open failed: %s\n", error.untranslated.c_str());
        return 1;
    }
    const bool backup_mode = argc == 6 && std::string{argv[4]} == "backup";
    if (argc == 5) {
        using Arm = void (*)();
        if (auto arm{reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "zarnock_io_fault_arm"))}) arm();
    }
    std::printf("R\n");
    std::fflush(stdout);
    auto batch = db->NewBatch();
    for (uint32_t txn = 0;; ++txn) {
        const int count = 1 + static_cast<int>(rng.UniformBelow(500));
        if (!batch->TxnBegin()) return 3;
        for (int i = 0; i < count; ++i) {
            const unsigned char key[7] = {
                static_cast<unsigned char>(round),     static_cast<unsigned char>(txn >> 24),
                static_cast<unsigned char>(txn >> 16), static_cast<unsigned char>(txn >> 8),
                static_cast<unsigned char>(txn),       static_cast<unsigned char>(i >> 8),
                static_cast<unsigned char>(i)};
            std::string value(100, static_cast<char>('a' + (txn % 26)));
            DataStream k{std::span<const unsigned char>{key, sizeof(key)}};
            DataStream v{std::as_bytes(std::span{value})};
            if (!batch->WriteRaw(std::move(k), std::move(v), true)) {
                std::printf("F %u\n", txn);
                std::fflush(stdout);
                return 5;
            }
        }
        if (!batch->TxnCommit()) {
            // A failed commit is never reported as written.
            std::printf("F %u\n", txn);
            std::fflush(stdout);
            return 5;
        }
        std::printf("C %u %d\n", txn, count);
        std::fflush(stdout);
        if (backup_mode) {
            for (;;) {
                if (!db->Backup(argv[5])) return 6;
                std::printf("B\n");
                std::fflush(stdout);
            }
        }
    }
}
