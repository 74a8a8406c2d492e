/*
 * Checks how ResolveWalletPath turns a wallet name into a path or a refusal, and that
 * OpenWalletDatabase passes a refusal on as a null database with DatabaseStatus::BadPath. The
 * first fixture fills a temporary walletdir with the kinds of entry a name can meet; the second
 * lays two data folders, A and B, side by side and marks A as a node's by a .lock file. Both point
 * the process-wide gArgs at their folders in SetUp and take that back in TearDown. Refusals are
 * compared by their text, so a changed wording in the resolver shows up here.
 */
#include <wallet/wallet/load.h>

#include <common/options/args.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <util/files/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;

namespace {

// The walletdir holds a plain file, a folder with a file in it, a link to a folder and a link to a
// file. Names such as w, a and b do not exist in it, so the answers for them cannot come from an
// entry on disk.
class WalletPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wallet_test::SelectNetwork();
        namespace sfs = std::filesystem;
        // Makes the walletdir along with sub. The streams below create files but no folders, so
        // this has to come first.
        sfs::create_directories(Dir() / "sub");
        std::ofstream{Dir() / "plain.dat"} << "x";
        std::ofstream{Dir() / "sub" / "file"} << "x";
        // This folder lies beside the walletdir, so linkdir leads out of it and is still expected
        // to be accepted.
        sfs::create_directories(m_dir.Path() / "elsewhere");
        sfs::create_directory_symlink(m_dir.Path() / "elsewhere", Dir() / "linkdir");
        sfs::create_symlink(Dir() / "plain.dat", Dir() / "linkfile");
        gArgs.ForceSetOption("-walletdir", Dir().string());
    }
    void TearDown() override
    {
        // The forced value is stored without the leading dash. Left in place, it would send later
        // tests in the same process to this fixture's folder.
        gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
    }
    std::filesystem::path Dir() const { return m_dir.Path() / "wallets"; }

    TempLogDir m_dir;
};

TEST_F(WalletPathTest, NameChecks)
{
    // The entry is told as given, with the spelling to use instead.
    const auto normalize = [](const std::string& name, const std::string& way_out) {
        return "Wallet name \"" + name + "\" given as a path must be normalized: " + way_out;
    };
    const std::string relative =
        "Wallet name given as a relative path cannot begin with ./ or ../, for wallets not in "
        "the walletdir, please use an absolute path.";
    const std::string root = "Wallet name cannot be the root path";
    // A marker, not a message: cases that carry it are compared with the longer text built from
    // their name at the end of the loop.
    const std::string invalid = "invalid";
    const std::string absolute = (m_dir.Path() / "elsewhere").string();
    struct Case
    {
        std::string name;
        std::string error; // empty: accepted
        // Read only when error is empty, so refused names leave it blank.
        std::filesystem::path path;
    };
    // A name with dot parts is refused even where it would stay inside: "a/../b" reduces to "b",
    // which the message offers as the spelling to use. "a/../../w" reduces to "../w", so there is
    // no spelling to offer. An empty name stands for the walletdir itself, yet "w/..", which
    // reduces to the same folder, is refused. A data file is accepted by its bare name in the
    // walletdir ("plain.dat"), but not from a subfolder ("sub/file") or through a link
    // ("linkfile").
    const std::vector<Case> cases{
        {"./w", normalize("./w", "write it as \"w\""), {}},
        {"a/../b", normalize("a/../b", "write it as \"b\""), {}},
        {"a/./b", normalize("a/./b", "write it as \"a/b\""), {}},
        {"w/../w_watchonly", normalize("w/../w_watchonly", "write it as \"w_watchonly\""), {}},
        {absolute + "/../w",
         normalize(absolute + "/../w", "write it as \"" + m_dir.Path().string() + "/w\""),
         {}},
        {"w/..", normalize("w/..", "it names the walletdir itself, not a wallet in it."), {}},
        {"a/../../w",
         normalize("a/../../w", "it leads out of the walletdir by a relative path; for wallets not in the "
                                "walletdir, please use an absolute path."),
         {}},
        {"../w", relative, {}},
        {".", relative, {}},
        {"..", relative, {}},
        {"/", root, {}},
        {"", "", Dir()},
        {"w", "", Dir() / "w"},
        {"sub", "", Dir() / "sub"},
        {"sub/new", "", Dir() / "sub" / "new"},
        {"a//b", "", Dir() / "a//b"},
        {absolute, "", m_dir.Path() / "elsewhere"},
        {"plain.dat", "", Dir() / "plain.dat"},
        {"sub/file", invalid, {}},
        {"linkdir", "", Dir() / "linkdir"},
        {"linkfile", invalid, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        const util::Result<fs::path> result = ResolveWalletPath(c.name);
        if (c.error.empty()) {
            // Has to be an ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(result) << util::ResultErrorMessage(result).untranslated;
            EXPECT_EQ(*result, c.path);
            continue;
        }
        ASSERT_FALSE(result);
        const bilingual_str message = util::ResultErrorMessage(result);
        // The refusal carries the same text in both of its forms, so checking one of them below is
        // enough.
        EXPECT_EQ(message.translated, message.untranslated);
        if (c.error != invalid) {
            EXPECT_EQ(message.untranslated, c.error);
        } else {
            EXPECT_EQ(
                message.untranslated,
                "Invalid -wallet path '" + c.name +
                    "'. -wallet path should point to a directory where wallet.dat and "
                    "database/log.?????????? files can be stored, a location where such a directory could be "
                    "created, or (for backwards compatibility) the name of an existing data file in "
                    "-walletdir (" +
                    Dir().string() + ")");
        }
    }
}

TEST_F(WalletPathTest, OpeningARefusedNameIsABadPath)
{
    // Starts as Success so that the BadPath seen below can only have been set by the call.
    DatabaseStatus status{DatabaseStatus::Success};
    bilingual_str error;
    EXPECT_EQ(OpenWalletDatabase("../w", DatabaseOptions{}, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::BadPath);
    // With a start position of 0, rfind can match only at the very beginning, so this is a
    // starts-with test: it yields 0 or npos.
    EXPECT_EQ(error.untranslated.rfind("Wallet name given as a relative path", 0), 0u);
    // Seen from the walletdir, "../w" is this path, where a database would have appeared had the
    // name been followed.
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "w"));

    // An accepted name opens (here creates) the database at its path.
    DatabaseOptions options;
    options.must_create = true;
    auto db = OpenWalletDatabase("fresh", options, status, error);
    ASSERT_TRUE(db) << error.untranslated;
    // The variable still held BadPath from the refused call, so a successful open has to set it as
    // well.
    EXPECT_EQ(status, DatabaseStatus::Success);
    EXPECT_EQ(db->FilePath(), (Dir() / "fresh" / "wallet.dat").string());
}

// Another node's data folder beside this node's: a wallet path that leads
// there, through whatever links, is refused for a load and for a creation,
// and nothing is made there; a link to a folder of no node still works.
class OtherNodeWalletPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        namespace sfs = std::filesystem;
        wallet_test::SelectNetwork();
        // The expected messages quote whole paths, so the base is freed of links first; a
        // temporary folder that is itself reached through a link would otherwise give other texts.
        m_base = sfs::canonical(m_dir.Path());
        gArgs.ForceSetOption("-datadir", (m_base / "B").string());
        // Drops a data folder remembered from before, so that the forced -datadir takes effect.
        gArgs.ResetDataDirCache();
        sfs::create_directories(OwnWallets());
        gArgs.ForceSetOption("-walletdir", OwnWallets().string());
        // The other node's wallet, made while its folder is no node's yet.
        sfs::create_directories(Other() / "regtest" / "wallets");
        DatabaseOptions options;
        options.must_create = true;
        DatabaseStatus status;
        bilingual_str error;
        // The name is an absolute path, which is why the wallet lands under A although -walletdir
        // already points into B.
        ASSERT_TRUE(OpenWalletDatabase(WalletU().string(), options, status, error)) << error.untranslated;
        // This empty file is what makes the folder another node's. It comes after the wallet's
        // creation, which would be refused once it exists.
        std::ofstream{Other() / "regtest" / ".lock"};
        sfs::create_directory(Other() / "regtest" / "wallets" / "emc");
        // Lies under A but outside regtest, so no folder above it holds a .lock itself; only a
        // sibling does.
        sfs::create_directory(Other() / "topempty");
        sfs::create_directories(m_base / "user");
        sfs::create_directories(m_base / "nonode");
    }
    void TearDown() override
    {
        gArgs.LockSettings([](common::SettingsStore& store) {
            store.forced_values.erase("walletdir");
            store.forced_values.erase("datadir");
        });
        // Has to follow the erasure, or the path under B could be cached again from the forced
        // value.
        gArgs.ResetDataDirCache();
    }
    std::filesystem::path Other() const { return m_base / "A"; }
    std::filesystem::path WalletU() const { return Other() / "regtest" / "wallets" / "wu"; }
    std::filesystem::path OwnWallets() const { return m_base / "B" / "regtest" / "wallets"; }
    //! Every entry under the other node's folder, for telling that nothing
    //! was made there.
    std::vector<std::string> OtherEntries() const
    {
        std::vector<std::string> entries;
        // Collects names only: a new, removed or renamed entry shows, a change inside an existing
        // file does not.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Other())) {
            entries.push_back(entry.path().string());
        }
        // The iteration order is unspecified, and two listings are compared element by element.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    TempLogDir m_dir;
    std::filesystem::path m_base;
};

TEST_F(OtherNodeWalletPathTest, LinksAreJudgedWhereTheyLead)
{
    namespace sfs = std::filesystem;
    const sfs::path user{m_base / "user"};
    const std::string other_net{(Other() / "regtest").string()};
    // The cause given when the path ends up below the folder that holds the .lock file; the next
    // text is for a path under A but outside regtest.
    const std::string lock_there{"the data folder '" + other_net +
                                 "' of another node (the folder holds its .lock file)"};
    const std::string top_there{"the data folder '" + Other().string() +
                                "' of another node (its subfolder 'regtest' holds its .lock file)"};
    struct Case
    {
        std::string what;
        std::string name; // the wallet name given
        sfs::path link;   // the link made, none when empty
        sfs::path target; // what it names
        std::string why;  // the cause; empty: accepted
    };
    // A relative target counts from the link's own folder, so "../A/regtest/wallets/wu" in user
    // leads to A. For the chain c1 to c2 to the wallet, the message names c1, the link in the
    // given path, and not c2. The dangling link is refused although its target does not exist,
    // since a creation through it would make that folder under A.
    const std::vector<Case> cases{
        {"absolute link to its wallet", (user / "mywallet").string(), user / "mywallet", WalletU(),
         "it leads (through the link '" + (user / "mywallet").string() + "') into " + lock_there},
        {"relative link to its wallet", (user / "rel").string(), user / "rel", "../A/regtest/wallets/wu",
         "it leads (through the link '" + (user / "rel").string() + "') into " + lock_there},
        {"link in the own wallets folder", "lnkwu", OwnWallets() / "lnkwu", WalletU(),
         "it leads (through the link '" + (OwnWallets() / "lnkwu").string() + "') into " + lock_there},
        {"link to an empty folder in its wallets folder", (user / "lc").string(), user / "lc",
         Other() / "regtest" / "wallets" / "emc",
         "it leads (through the link '" + (user / "lc").string() + "') into " + lock_there},
        {"link to an empty folder in its top", (user / "lt").string(), user / "lt", Other() / "topempty",
         "it leads (through the link '" + (user / "lt").string() + "') into " + top_there},
        {"its top itself", Other().string(), {}, {}, "it lies in " + top_there},
        {"chain of two links", (user / "c1").string(), user / "c1", user / "c2",
         "it leads (through the link '" + (user / "c1").string() + "') into " + lock_there},
        {"dangling link into its wallets folder", (user / "dang").string(), user / "dang",
         Other() / "regtest" / "wallets" / "newd",
         "it leads (through the link '" + (user / "dang").string() + "') into " + lock_there},
        {"link to a folder of no node", (user / "ok").string(), user / "ok", m_base / "nonode", ""},
    };
    // The second link of the chain is no case of its own, so it is made apart from the table.
    sfs::create_directory_symlink(WalletU(), user / "c2");
    for (const Case& c : cases) {
        if (!c.link.empty()) sfs::create_symlink(c.target, c.link);
    }
    // Taken after the setup and before the first resolve, so any difference at the end comes from
    // the calls under test.
    const std::vector<std::string> before{OtherEntries()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The message quotes the path before links are followed; "lnkwu", the one relative name,
        // is therefore shown under this node's walletdir.
        const sfs::path path{c.name.starts_with("/") ? sfs::path{c.name} : OwnWallets() / c.name};
        const std::string refusal{"Cannot use the wallet \"" + c.name + "\" at '" + path.string() +
                                  "': " + c.why +
                                  ". Load it in the node whose data folder that is, or choose a path outside "
                                  "that folder."};
        const util::Result<fs::path> resolved{ResolveWalletPath(c.name)};
        if (c.why.empty()) {
            EXPECT_TRUE(resolved) << util::ResultErrorMessage(resolved).untranslated;
        } else {
            EXPECT_FALSE(resolved);
            if (!resolved) {
                EXPECT_EQ(util::ResultErrorMessage(resolved).untranslated, refusal);
            }
        }
        // The load has to come before the creation: in the accepted case the creation leaves a
        // wallet behind, which a later load would find.
        for (const bool create : {false, true}) {
            DatabaseOptions options;
            options.must_create = create;
            options.must_exist = !create;
            DatabaseStatus status{DatabaseStatus::Success};
            bilingual_str error;
            std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(c.name, options, status, error)};
            if (c.why.empty()) {
                // A load finds nothing there yet; the creation then makes it.
                EXPECT_EQ(database != nullptr, create) << error.untranslated;
                if (database) {
                    // The path keeps the link as given and does not switch to the nonode folder it
                    // leads to.
                    EXPECT_EQ(database->FilePath(), (user / "ok" / "wallet.dat").string());
                }
                continue;
            }
            EXPECT_FALSE(database) << (create ? "created" : "loaded");
            EXPECT_EQ(status, DatabaseStatus::BadPath);
            EXPECT_EQ(error.untranslated, refusal);
        }
    }
    EXPECT_EQ(OtherEntries(), before);
}

} // namespace
