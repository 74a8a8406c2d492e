// The other process of the wallet lock tests: opens the wallet database of
// a wallet path as a second node would, and closes it again at once.
//   wallet_lock_child <wallet path>
// Prints "opened" and exits 0, or prints the open's error and exits 1.
#include <common/chainparams/selection.h>
#include <wallet/sqlite/sqlite.h>

#include <cstdio>
#include <string>

using namespace wallet;

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    SelectChainParams(ChainType::Regtest);
    DatabaseStatus status;
    bilingual_str error;
    const auto db = OpenSQLiteDatabase(fs::path{std::string{argv[1]}}, DatabaseOptions{}, status, error);
    if (!db) {
        std::fputs(error.untranslated.c_str(), stdout);
        return 1;
    }
    std::fputs("opened\n", stdout);
    return 0;
}
