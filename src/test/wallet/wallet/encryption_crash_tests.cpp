// A child creates a wallet and encrypts it; it is killed with SIGKILL at
// random moments of the encryption. The file it leaves must be wholly
// plain or wholly encrypted, and then open with the passphrase.
#include <wallet/wallet/masterkey.h>

#include <compat/spawn.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_db_setup.h>
#include <util/random/random.h>
#include <wallet/crypter/crypter.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;
using namespace compat;

namespace {

const std::string PASSPHRASE = "crash test passphrase";

struct FileState
{
    std::vector<CMasterKey> master_keys;
    int plain_keys{0};
    //! (public key, encrypted secret) of every encrypted key record.
    std::vector<std::pair<CPubKey, std::vector<unsigned char>>> crypted_keys;
};

FileState ReadState(const fs::path& dir)
{
    FileState state;
    DatabaseStatus status;
    bilingual_str error;
    auto db = OpenSQLiteDatabase(dir, DatabaseOptions{}, status, error);
    EXPECT_TRUE(db) << error.untranslated;
    if (!db) return state;
    auto batch = db->NewBatch();
    auto cursor = batch->GetNewCursor();
    DataStream key, value;
    while (cursor->Next(key, value) == DatabaseCursor::Status::Record) {
        std::string type;
        key >> type;
        if (type == DBKeys::MASTER_KEY) {
            CMasterKey master;
            value >> master;
            state.master_keys.push_back(master);
        } else if (type == DBKeys::WALLETDESCRIPTORKEY) {
            ++state.plain_keys;
        } else if (type == DBKeys::WALLETDESCRIPTORCKEY) {
            uint256 id;
            CPubKey pubkey;
            std::vector<unsigned char> secret;
            key >> id >> pubkey;
            value >> secret;
            state.crypted_keys.emplace_back(pubkey, secret);
        }
    }
    return state;
}

TEST(WalletEncryptionCrash, KilledEncryptionLeavesAWholeFile)
{
    SelectNetwork();
    test::EnsureSigningContext();
    TempLogDir dir;
    FastRandomContext rng;
    int encrypted_rounds = 0;
    for (int round = 0; round < 20; ++round) {
        const fs::path wallet_dir = dir.Path() / ("w" + std::to_string(round));
        int out[2], in[2];
        ASSERT_TRUE(CreatePipe(out));
        ASSERT_TRUE(CreatePipe(in));
        int pid = -1;
        ASSERT_EQ(
            SpawnProcess({WALLET_ENCRYPT_CHILD, wallet_dir.string()}, in[0], out[1], STDERR_FILENO, pid), 0);
        ::close(out[1]);
        ::close(in[0]);
        const std::string input = PASSPHRASE + "\n";
        ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(in[1]);
        std::FILE* child_out = ::fdopen(out[0], "r");
        char line[16];
        ASSERT_TRUE(std::fgets(line, sizeof(line), child_out)) << "round " << round;
        ASSERT_EQ(std::string{line}, "E\n");
        // The encryption takes a few derivations of about 100 ms each: kill
        // anywhere from its start to a little after its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng.UniformBelow(900)));
        ASSERT_TRUE(KillProcess(pid));
        std::fclose(child_out);
        WaitForProcess(pid);

        const FileState state = ReadState(wallet_dir);
        SCOPED_TRACE("round " + std::to_string(round));
        if (state.master_keys.empty()) {
            // Wholly plain: the master private key of each of the eight managers.
            EXPECT_EQ(state.plain_keys, 8);
            EXPECT_TRUE(state.crypted_keys.empty());
            continue;
        }
        ++encrypted_rounds;
        ASSERT_EQ(state.master_keys.size(), 1u);
        EXPECT_EQ(state.plain_keys, 0);
        // Eight encrypted keys, and eight more once the fresh managers made
        // after the encryption have committed.
        EXPECT_TRUE(state.crypted_keys.size() == 8 || state.crypted_keys.size() == 16)
            << state.crypted_keys.size();
        CKeyingMaterial master;
        ASSERT_TRUE(DecryptMasterKey(SecureString{PASSPHRASE.begin(), PASSPHRASE.end()}, state.master_keys[0],
                                     master));
        for (const auto& [pubkey, secret] : state.crypted_keys) {
            CKey key;
            EXPECT_TRUE(DecryptPrivateKey(master, secret, pubkey, key));
        }
    }
    // Not a requirement of each round, but a run in which no kill landed
    // after the commit would not have tested the encrypted side.
    RecordProperty("encrypted_rounds", encrypted_rounds);
}

} // namespace
