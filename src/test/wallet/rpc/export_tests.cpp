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
    std::string Export(const std::string& destination)
    {
        UniValue params{UniValue::JARR};
        params.append(destination);
        std::string exported;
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
        const std::string sql{"SELECT count(*) FROM main WHERE instr(key, x'" + Hex(type.size()) +
                              "' || CAST('" + type + "' AS BLOB)) = 1;"};
        const CliResult result{RunSqlite3(file, sql)};
        EXPECT_TRUE(result.ok) << result.output;
        return result.output;
    }
    static std::string Hex(size_t byte)
    {
        static const char* digits{"0123456789abcdef"};
        return {digits[byte >> 4], digits[byte & 15]};
    }
};

TEST_F(ExportWatchOnlyWallet, APublicCopyInANewFile)
{
    AddWallet("w1");
    const std::filesystem::path dest{m_dir.Path() / "export.dat"};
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
    for (const auto& entry : std::filesystem::directory_iterator{m_dir.Path()})
        entries += entry.path().filename().string().starts_with("export.dat") ? 1 : 0;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ExportWatchOnlyWallet, RefusedDestinations)
{
    AddWallet("w1");
    const std::filesystem::path existing{m_dir.Path() / "taken.dat"};
    std::ofstream{existing} << "keep me";
    const std::filesystem::path missing_dir{m_dir.Path() / "no such dir" / "x.dat"};
    EXPECT_EQ(Export(""), "error -4: Error: Export destination cannot be empty");
    EXPECT_EQ(Export(fs::PathToUtf8(existing)),
              "error -4: Error: Export destination '" + fs::PathToUtf8(existing) + "' already exists");
    EXPECT_EQ(Export(fs::PathToUtf8(m_dir.Path())),
              "error -4: Error: Export destination '" + fs::PathToUtf8(m_dir.Path()) + "' already exists");
    EXPECT_EQ(Export(fs::PathToUtf8(missing_dir)), "error -4: Error: Could not create file '" +
                                                       fs::PathToUtf8(missing_dir) +
                                                       "': No such file or directory (2)");
    EXPECT_EQ(Export("bad\xff.dat").rfind("error -1: ", 0), 0u);
    EXPECT_NE(Export("bad\xff.dat").find("Cannot convert character sequence"), std::string::npos);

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

TEST_F(ExportWatchOnlyWallet, ARelativeDestinationComesBackUnchanged)
{
    AddWallet("w1");
    const std::filesystem::path before{std::filesystem::current_path()};
    std::filesystem::current_path(m_dir.Path());
    const std::string outcome{Export("relative.dat")};
    std::filesystem::current_path(before);
    EXPECT_EQ(outcome, "exported relative.dat");
    EXPECT_TRUE(std::filesystem::is_regular_file(m_dir.Path() / "relative.dat"));
}

} // namespace
