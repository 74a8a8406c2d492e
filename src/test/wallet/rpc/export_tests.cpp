/*
 * Runs the exportwatchonlywallet command against a loaded test wallet and checks both the answer
 * and what is on disk afterwards. Export sends the destination through the RPC call and folds
 * success and failure into one string, so a test compares a single value. For a written copy, the
 * tests read the file with the sqlite3 command line and count its records by key. For a refusal,
 * they compare the error text and then look for files or folders that must not have appeared.
 */
#include <wallet/rpc/wallet.h>

#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/files/fs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {

class ExportWatchOnlyWallet : public WalletRpcTest
{
protected:
    // Success reads "exported <path>" and a refusal "error <code>: <message>", so the two cannot
    // be mistaken for each other. An empty destination is still sent as a parameter and not left
    // out.
    std::string Export(const std::string& destination)
    {
        UniValue params{UniValue::JARR};
        params.append(destination);
        std::string exported;
        // The lambda writes to exported by reference. If the command throws, the assignment never
        // happens, so exported has a meaning only when the outcome is "ok".
        const std::string outcome{RpcOutcome([&] {
            exported = CallWalletCommandWithParams("exportwatchonlywallet", params,
                                                   std::any{&m_context})["exported_file"]
                           .get_str();
        })};
        return outcome == "ok" ? "exported " + exported : outcome;
    }
    //! The number of records whose key starts with the serialised type.
    static std::string CountRecords(const std::filesystem::path& file, const std::string& type)
    {
        // The length byte before the name keeps types with a common beginning apart:
        // "walletdescriptor" is searched with 10 hex (16 characters) in front,
        // "walletdescriptorkey" with 13 hex (19). Comparing instr with 1 accepts a match at the
        // very start of the key and nowhere later.
        const std::string sql{"SELECT count(*) FROM main WHERE instr(key, x'" + Hex(type.size()) +
                              "' || CAST('" + type + "' AS BLOB)) = 1;"};
        const CliResult result{RunSqlite3(file, sql)};
        // A failed query is recorded here with sqlite3's own message. The output is returned
        // either way, including the line break that callers must expect, as in "8\n".
        EXPECT_TRUE(result.ok) << result.output;
        return result.output;
    }
    static std::string Hex(size_t byte)
    {
        static const char* digits{"0123456789abcdef"};
        // Gives exactly two digits: 16 becomes digits[1] and digits[0], "10". The argument must be
        // below 256, or the first index runs past the sixteen digits.
        return {digits[byte >> 4], digits[byte & 15]};
    }
};

// In the flags word checked below, the bytes run from low to high: 04 in byte 0 is bit 2, and 05
// in byte 4 is bits 32 and 34 together.
TEST_F(ExportWatchOnlyWallet, APublicCopyInANewFile)
{
    AddWallet("w1");
    const std::filesystem::path dest{m_dir.Path() / "export.dat"};
    // An ASSERT, since every later check in this test needs the file to be there.
    ASSERT_EQ(Export(fs::PathToUtf8(dest)), "exported " + fs::PathToUtf8(dest));

    EXPECT_EQ(RunSqlite3(dest, "PRAGMA integrity_check;").output, "ok\n");
    EXPECT_EQ(CountRecords(dest, "walletdescriptor"), "8\n");
    EXPECT_EQ(CountRecords(dest, "walletdescriptorkey"), "0\n");
    EXPECT_EQ(CountRecords(dest, "walletdescriptorckey"), "0\n");
    // The wallet's descriptor flag (bit 34) with private keys disabled (bit
    // 32) and the key-cache flag every new wallet gets (bit 2).
    EXPECT_EQ(RunSqlite3(dest, "SELECT hex(value) FROM main WHERE key = x'05666c616773';").output,
              "0400000005000000\n");
    // Nothing is left beside it under a temporary name.
    size_t entries{0};
    // Matching on the prefix also counts names such as "export.dat-journal", so a total of 1 means
    // that the copy itself is the sole match.
    for (const auto& entry : std::filesystem::directory_iterator{m_dir.Path()})
        entries += entry.path().filename().string().starts_with("export.dat") ? 1 : 0;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ExportWatchOnlyWallet, RefusedDestinations)
{
    AddWallet("w1");
    const std::filesystem::path existing{m_dir.Path() / "taken.dat"};
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Export looks at it.
    std::ofstream{existing} << "keep me";
    const std::filesystem::path missing_dir{m_dir.Path() / "no such dir" / "x.dat"};
    EXPECT_EQ(Export(""), "error -4: Error: Export destination cannot be empty");
    EXPECT_EQ(Export(fs::PathToUtf8(existing)),
              "error -4: Error: Export destination '" + fs::PathToUtf8(existing) + "' already exists");
    // An existing folder gets the same answer as an existing file.
    EXPECT_EQ(Export(fs::PathToUtf8(m_dir.Path())),
              "error -4: Error: Export destination '" + fs::PathToUtf8(m_dir.Path()) + "' already exists");
    EXPECT_EQ(Export(fs::PathToUtf8(missing_dir)),
              "error -4: Cannot write " + fs::PathToUtf8(missing_dir) + ": its folder '" +
                  fs::PathToUtf8(missing_dir.parent_path()) +
                  "' cannot be opened: No such file or directory (2). Choose "
                  "another path.");
    // The byte ff cannot occur in valid UTF-8, so the path conversion fails and the code is -1
    // instead of -4. Calling rfind with position 0 is a prefix test.
    EXPECT_EQ(Export("bad\xff.dat").rfind("error -1: ", 0), 0u);
    EXPECT_NE(Export("bad\xff.dat").find("Cannot convert character sequence"), std::string::npos);

    // Read after all the refusals, so a truncated or replaced file would show up here.
    std::ifstream kept{existing};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{kept}, {}), "keep me");
    EXPECT_FALSE(std::filesystem::exists(missing_dir.parent_path()));
}

TEST_F(ExportWatchOnlyWallet, AWalletWithoutDescriptors)
{
    AddWallet("blank", 0, /*blank=*/true);
    const std::filesystem::path dest{m_dir.Path() / "blank.dat"};
    EXPECT_EQ(Export(fs::PathToUtf8(dest)), "error -4: Error: Wallet has no descriptors to export");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(ExportWatchOnlyWallet, ARelativeDestinationIsAnsweredAsThePathWritten)
{
    AddWallet("w1");
    const std::filesystem::path before{std::filesystem::current_path()};
    // The working directory belongs to the whole process. It is changed just around the call and
    // restored before the results are checked.
    std::filesystem::current_path(m_dir.Path());
    const std::string outcome{Export("relative.dat")};
    std::filesystem::current_path(before);
    EXPECT_EQ(outcome, "exported " + fs::PathToUtf8(m_dir.Path() / "relative.dat"));
    EXPECT_TRUE(std::filesystem::is_regular_file(m_dir.Path() / "relative.dat"));
}

// The places where no backup of the wallet may go are no places for its
// watch-only export either: refused before anything is written, and
// nothing is created there.
TEST_F(ExportWatchOnlyWallet, RefusedWhereNoBackupMayGo)
{
    AddWallet("w1");
    const auto write = [](const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream{path, std::ios::binary} << bytes;
    };
    // Another node's data folder, known by its lock file, with its wallets
    // folder; the top of another node's data directory, whose lock file lies
    // in its network's subfolder; a folder of the user's.
    const std::filesystem::path other{m_dir.Path() / "other"};
    // Opening the stream creates the file even though no bytes are written; its presence is what
    // counts.
    write(other / ".lock", "");
    std::filesystem::create_directories(other / "wallets" / "bnew");
    const std::filesystem::path top{m_dir.Path() / "top"};
    write(top / "regtest" / ".lock", "");
    const std::filesystem::path user{m_dir.Path() / "user"};
    std::filesystem::create_directories(user);
    // The node's own configuration file, not there: one another test left
    // there is put back afterwards.
    const std::filesystem::path own_conf{s_node->Args().GetBaseDataDir() / "zarnock.conf"};
    const std::filesystem::path own_conf_aside{m_dir.Path() / "conf.aside"};
    // The checks from here to the end are EXPECTs: a failing ASSERT would return early and skip
    // the rename that puts the file back.
    const bool had_conf{std::filesystem::exists(own_conf)};
    if (had_conf) std::filesystem::rename(own_conf, own_conf_aside);

    struct Case
    {
        // Shown by SCOPED_TRACE, so a failure in the loop names its case.
        std::string what;
        std::filesystem::path destination;
        std::string reason;
    };
    const std::string in_other{"it lies in the data folder '" + other.string() +
                               "' of another node (the folder holds its .lock file)"};
    // The lock file is one level below top, so the message names both top and the subfolder. The
    // cookie case lies inside that subfolder, which is then reported as the data folder itself.
    const std::string in_top{"it lies in the data folder '" + top.string() +
                             "' of another node (its subfolder 'regtest' holds its .lock file)"};
    const std::string lock_name{
        "its name ends in \".lock\", as lock files' names do: a file named .lock marks a node's data "
        "folder, and a running program may hold any such file to keep others from a file of its stem"};
    const Case cases[] = {
        {"a new name in another node's data folder", other / "new.dat", in_other},
        {"a new wallet in its wallets folder", other / "wallets" / "bnew" / "wallet.dat", in_other},
        {"a loose file in its wallets folder", other / "wallets" / "loose", in_other},
        {"another node's absent configuration file at its top", top / "zarnock.conf", in_top},
        {"another node's absent cookie file", top / "regtest" / ".cookie",
         "it lies in the data folder '" + (top / "regtest").string() +
             "' of another node (the folder holds its .lock file)"},
        {"the node's own configuration file, not there yet", own_conf,
         "it is the node's own file '" + own_conf.string() + "'"},
        {"a name ending in .lock", user / "a.lock", lock_name},
        {"the name of the lock file that marks a node's data folder", user / ".lock", lock_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Export(c.destination.string()), "error -4: Cannot write " + c.destination.string() + ": " +
                                                      c.reason + ". Choose another path.");
        // None of the destinations existed before the loop, so one found here was created by the
        // refused call.
        EXPECT_FALSE(std::filesystem::exists(c.destination));
    }
    // Nothing was left beside the refused names either.
    for (const std::filesystem::path& folder : {other, other / "wallets", other / "wallets" / "bnew", top,
                                                top / "regtest", user, own_conf.parent_path()}) {
        // The iterator does not descend into subfolders, which is why each level is listed
        // separately.
        for (const auto& entry : std::filesystem::directory_iterator{folder}) {
            const std::string name{entry.path().filename().string()};
            EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".export")) << entry.path();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(user));
    if (had_conf) std::filesystem::rename(own_conf_aside, own_conf);
}

} // namespace
