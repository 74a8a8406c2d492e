/*
 * Saves mempools with DumpMempool, loads them with LoadMempool, and compares file bytes, log lines
 * and the resulting pool. Fill makes the usual sample pool, ExpectedBody rebuilds its file bytes
 * apart from the code under test, and AcceptInto stands in for acceptance, taking only
 * transactions listed in fees. Later tests cover what may stand at the file's name without being
 * the node's to replace: a link, a file that was not read, or one that does not read. Tests that
 * pin a path unpin it at the end, since the pin is held outside the fixture.
 */
#include <node/mempool/mempool_persist.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <node/mempool/txmempool.h>
#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>
#include <test/fixtures/policy_builders.h>
#include <util/base/syserror.h>
#include <util/threads/signalinterrupt.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace test_mempool;
using test_policy::BuildTx;
using test_policy::Out;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t NOW{1'700'000'000};
constexpr int64_t EXPIRY{DEFAULT_MEMPOOL_EXPIRY_HOURS * 3600};

// Least significant byte first, whatever the host's order. Signed values are cast before the call
// and so come out in two's complement: -700 gives 44 FD and then six bytes of FF.
void PutLE(Bytes& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutId(Bytes& out, const Txid& txid) { out.insert(out.end(), txid.begin(), txid.end()); }
// The witness is included and no length goes before the bytes, so the size of the result is also
// the room the transaction takes in a record; TruncatedFilesLoadTheCompleteRecords counts on that.
Bytes TxBytes(const CTransactionRef& tx)
{
    DataStream stream;
    stream << TX_FORM_WITNESS(*tx);
    Bytes out;
    for (const std::byte b : stream)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// A file that cannot be opened gives an empty result, the same as an empty file, so a test that
// cares about the difference has to check existence apart.
Bytes ReadAll(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}
void WriteAll(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

struct Record
{
    CTransactionRef tx;
    int64_t time;
    int64_t delta;
};

//! Whether an entry beside `file` has a name that begins with the file's
//! and a dot: a temporary file left by a save.
bool TemporaryLeftBeside(const fs::path& file)
{
    // The dot keeps the file itself out of the match. A file moved aside, such as mempool.dat.bak,
    // would match too, so this fits only tests that leave no such name.
    const std::string prefix{fs::PathToUtf8(file.filename()) + "."};
    for (const auto& entry : fs::directory_iterator{file.parent_path()}) {
        if (fs::PathToUtf8(entry.path().filename()).starts_with(prefix)) return true;
    }
    return false;
}

// The path is built from dir, so dir has to be declared first. Each test gets its own fees, accept
// times and interrupt, so an interrupt raised in one test does not stop the loads of another.
class MempoolFile : public testing::Test
{
protected:
    MempoolFile() { SetMockTime(std::chrono::seconds{NOW}); }
    ~MempoolFile() override { SetMockTime(std::chrono::seconds{0}); }

    static kernel::MemPoolOptions Options(bool v1)
    {
        auto opts{TestOptions()};
        opts.write_v1_file = v1;
        return opts;
    }

    //! X (best), then parent P and its child C, in mining order; P carries
    //! a delta, an absent transaction Z another; X and C are unbroadcast.
    void Fill(CTxMemPool& pool)
    {
        LockGuard lock{pool.m_mutex};
        x = BuildTx({.inputs = {ConfirmedOutpoint(1)}, .salt = 1});
        p = BuildTx({.inputs = {ConfirmedOutpoint(2)}, .outputs = {1000, 1000}, .salt = 2});
        c = BuildTx({.inputs = {Out(p)}, .salt = 3});
        // AcceptInto uses these fees on load, so they must agree with those given to AddToPool
        // below. They leave out P's delta of 300, which the file carries by itself.
        fees = {{x->GetHash(), 10000}, {p->GetHash(), 5000}, {c->GetHash(), 1000}};
        // Three different times, so that a record saved with its neighbour's time would show.
        AddToPool(pool, x, 10000, NOW - 30);
        AddToPool(pool, p, 5000, NOW - 20);
        AddToPool(pool, c, 1000, NOW - 10);
        pool.PrioritiseTransaction(p->GetHash(), 300);
        // A delta for a transaction the pool does not hold has no record to sit in, and so goes to
        // the separate list after the records.
        pool.PrioritiseTransaction(absent, -700);
        pool.AddUnbroadcastTx(x->GetHash());
        pool.AddUnbroadcastTx(c->GetHash());
    }

    //! The plain bytes after the header that Fill's mempool gives.
    Bytes ExpectedBody(const std::vector<Record>& records, const std::map<Txid, int64_t>& deltas,
                       const std::vector<Txid>& unbroadcast)
    {
        Bytes out;
        PutLE(out, records.size());
        for (const Record& r : records) {
            const Bytes tx{TxBytes(r.tx)};
            out.insert(out.end(), tx.begin(), tx.end());
            PutLE(out, static_cast<uint64_t>(r.time));
            PutLE(out, static_cast<uint64_t>(r.delta));
        }
        // The two lists have counts of one byte here, unlike the 8-byte record count: a compact
        // size is a single byte for values below 253. A longer list would need the longer form,
        // which this helper does not write.
        out.push_back(static_cast<uint8_t>(deltas.size()));
        for (const auto& [txid, delta] : deltas) {
            PutId(out, txid);
            PutLE(out, static_cast<uint64_t>(delta));
        }
        out.push_back(static_cast<uint8_t>(unbroadcast.size()));
        for (const Txid& txid : unbroadcast)
            PutId(out, txid);
        return out;
    }
    Bytes FilledBody()
    {
        std::vector<Txid> unbroadcast{x->GetHash(), c->GetHash()};
        // The file lists the unbroadcast txids in sorted order, not in the order in which they
        // were added.
        std::sort(unbroadcast.begin(), unbroadcast.end());
        // P's 300 stands in its own record, so the delta list holds just the absent transaction.
        return ExpectedBody({{x, NOW - 30, 0}, {p, NOW - 20, 300}, {c, NOW - 10, 0}}, {{absent, -700}},
                            unbroadcast);
    }

    //! Acceptance into `pool` with the fees of `fees`; refuses what is
    //! already there, records each accept time.
    node::MempoolAcceptFn AcceptInto(CTxMemPool& pool)
    {
        // The returned function refers to the fixture and to the pool, so both must outlive it.
        // The time is recorded before any refusal, and a transaction missing from fees is refused,
        // which is how a test makes acceptance fail.
        return [this, &pool](const CTransactionRef& tx, int64_t time) {
            accept_times.push_back(time);
            if (pool.exists(tx->GetHash())) return false;
            const auto fee{fees.find(tx->GetHash())};
            if (fee == fees.end()) return false;
            AddToPool(pool, tx, fee->second, time);
            return true;
        };
    }

    // Without options no saved_path is given, so the file counts as an import and is left in place
    // when it does not read.
    bool Load(CTxMemPool& pool, node::ImportMempoolOptions opts = {})
    {
        return node::LoadMempool(pool, path, AcceptInto(pool), interrupt, std::move(opts));
    }

    TempLogDir dir;
    fs::path path{dir.Path() / "mempool.dat"};
    bilingual_str error;
    CTransactionRef x, p, c;
    Txid absent{ConfirmedOutpoint(99).hash};
    std::map<Txid, CAmount> fees;
    std::vector<int64_t> accept_times;
    util::SignalInterrupt interrupt;
};

TEST_F(MempoolFile, VersionTwoLayoutIsObfuscatedAfterTheKey)
{
    CTxMemPool pool{Options(false), error};
    Fill(pool);
    LogCapture capture;
    ASSERT_TRUE(node::DumpMempool(pool, path));
    EXPECT_FALSE(TemporaryLeftBeside(path));
    EXPECT_TRUE(Contains(capture.Lines(), "Writing 3 mempool transactions to file..."));
    EXPECT_TRUE(Contains(capture.Lines(), "Writing 2 unbroadcast transactions to file."));
    EXPECT_TRUE(Contains(capture.Lines(), "Dumped mempool: "));

    Bytes bytes{ReadAll(path)};
    // Ends the test if the file is too short for the slices below: 8 bytes of version, one byte
    // for the key length and 8 key bytes make 17.
    ASSERT_GE(bytes.size(), 17u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 8}));
    const Bytes key(bytes.begin() + 9, bytes.begin() + 17);
    // The key runs along the position in the whole file, not from the start of the body, so the
    // first body byte, at 17, is paired with key[1]. Applying the XOR a second time gives back the
    // plain bytes.
    for (size_t i = 17; i < bytes.size(); ++i)
        bytes[i] ^= key[i % 8];
    EXPECT_EQ(Bytes(bytes.begin() + 17, bytes.end()), FilledBody());
    EXPECT_TRUE(Contains(capture.Lines(), std::to_string(ReadAll(path).size()) + " bytes dumped to file"));
}

TEST_F(MempoolFile, VersionOneLayoutIsPlain)
{
    CTxMemPool pool{Options(true), error};
    Fill(pool);
    ASSERT_TRUE(node::DumpMempool(pool, path));
    const Bytes bytes{ReadAll(path)};
    // Version 1 has no key, so the body begins right at byte 8.
    Bytes expected{1, 0, 0, 0, 0, 0, 0, 0};
    const Bytes body{FilledBody()};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(bytes, expected);
}

TEST_F(MempoolFile, BothVersionsRoundTrip)
{
    for (const bool v1 : {true, false}) {
        CTxMemPool pool{Options(v1), error};
        Fill(pool);
        ASSERT_TRUE(node::DumpMempool(pool, path));
        CTxMemPool loaded{Options(v1), error};
        LogCapture capture;
        ASSERT_TRUE(Load(loaded));
        EXPECT_TRUE(Contains(capture.Lines(),
                             "Imported mempool transactions from file: 3 succeeded, 0 failed, 0 "
                             "expired, 0 already there, 2 waiting for initial broadcast"))
            << v1;
        LockGuard lock{loaded.m_mutex};
        const auto before{pool.AllInfos()};
        const auto after{loaded.AllInfos()};
        // The pools are compared index by index, so both must list their transactions in the same
        // order. The sizes are asserted first to keep before[i] in range.
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].tx->GetWitnessHash(), before[i].tx->GetWitnessHash());
            EXPECT_EQ(after[i].time, before[i].time);
            EXPECT_EQ(after[i].fee_delta, before[i].fee_delta);
        }
        const auto deltas{loaded.ListDeltas()};
        // P's delta came in with its record and the absent transaction's with the separate list;
        // both have to end up in the same table.
        ASSERT_EQ(deltas.size(), 2u);
        for (const FeeDeltaInfo& d : deltas)
            EXPECT_EQ(d.delta, d.txid == absent ? -700 : 300);
        EXPECT_EQ(loaded.GetUnbroadcastTxs(), pool.GetUnbroadcastTxs());
        // The same file again: everything is already there.
        capture.Clear();
        // AcceptInto would refuse these three, yet they have to be counted as already there and
        // not as failed.
        ASSERT_TRUE(Load(loaded));
        EXPECT_TRUE(Contains(capture.Lines(), "0 succeeded, 0 failed, 0 expired, 3 already there"));
    }
}

TEST_F(MempoolFile, OptionsLeaveDeltasAndUnbroadcastAlone)
{
    CTxMemPool pool{Options(false), error};
    Fill(pool);
    ASSERT_TRUE(node::DumpMempool(pool, path));
    CTxMemPool loaded{Options(false), error};
    // With use_current_time the saved times NOW - 30, NOW - 20 and NOW - 10 give way to NOW. With
    // the other two options off, both the delta in P's record and the one in the separate list are
    // dropped.
    ASSERT_TRUE(
        Load(loaded,
             {.use_current_time = true, .apply_fee_delta_priority = false, .apply_unbroadcast_set = false}));
    EXPECT_EQ(accept_times, (std::vector<int64_t>{NOW, NOW, NOW}));
    EXPECT_TRUE(loaded.ListDeltas().empty());
    EXPECT_TRUE(loaded.GetUnbroadcastTxs().empty());
}

TEST_F(MempoolFile, ExpiryBoundaryIsInclusive)
{
    CTxMemPool pool{Options(false), error};
    {
        LockGuard lock{pool.m_mutex};
        x = BuildTx({.inputs = {ConfirmedOutpoint(1)}, .salt = 1});
        p = BuildTx({.inputs = {ConfirmedOutpoint(2)}, .salt = 2});
        fees = {{x->GetHash(), 1000}, {p->GetHash(), 1000}};
        // An age equal to EXPIRY is already too old; the other transaction, one second younger,
        // still gets in.
        AddToPool(pool, x, 1000, NOW - EXPIRY);
        AddToPool(pool, p, 1000, NOW - EXPIRY + 1);
        // A delta of an expired transaction is still applied.
        pool.PrioritiseTransaction(x->GetHash(), 55);
    }
    ASSERT_TRUE(node::DumpMempool(pool, path));
    CTxMemPool loaded{Options(false), error};
    LogCapture capture;
    ASSERT_TRUE(Load(loaded));
    EXPECT_TRUE(Contains(capture.Lines(), "1 succeeded, 0 failed, 1 expired, 0 already there"));
    EXPECT_FALSE(loaded.exists(x->GetHash()));
    EXPECT_TRUE(loaded.exists(p->GetHash()));
    const auto deltas{loaded.ListDeltas()};
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0].txid, x->GetHash());
    EXPECT_EQ(deltas[0].delta, 55);
}

TEST_F(MempoolFile, ProgressLinesAndRejectedCounts)
{
    CTxMemPool pool{Options(false), error};
    {
        LockGuard lock{pool.m_mutex};
        for (uint32_t i = 0; i < 5; ++i) {
            const auto tx{BuildTx({.inputs = {ConfirmedOutpoint(i)}, .salt = i})};
            AddToPool(pool, tx, 1000, NOW);
            // The fourth has no fee known to acceptance: it is refused.
            if (i != 3) fees.emplace(tx->GetHash(), 1000);
        }
    }
    ASSERT_TRUE(node::DumpMempool(pool, path));
    CTxMemPool loaded{Options(false), error};
    LogCapture capture;
    ASSERT_TRUE(Load(loaded));
    const auto lines{capture.Lines()};
    EXPECT_TRUE(Contains(lines, "Loading 5 mempool transactions from file " + fs::PathToUtf8(path) + "..."));
    // With 5 transactions each step is 20 percent. No line is expected at 0 or at 100, which
    // leaves four, and the refused transaction counts as tried like the rest.
    for (const auto& [pct, tried] : std::vector<std::pair<int, int>>{{20, 1}, {40, 2}, {60, 3}, {80, 4}}) {
        EXPECT_TRUE(Contains(
            lines, "Progress loading mempool transactions from file: " + std::to_string(pct) + "% (tried " +
                       std::to_string(tried) + ", " + std::to_string(5 - tried) + " remaining)"))
            << pct;
    }
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Progress loading") != std::string::npos; }),
        4);
    EXPECT_TRUE(Contains(lines, "4 succeeded, 1 failed, 0 expired, 0 already there, 0 waiting"));
}

TEST_F(MempoolFile, InterruptStopsAndKeepsWhatWasAccepted)
{
    CTxMemPool pool{Options(false), error};
    Fill(pool);
    ASSERT_TRUE(node::DumpMempool(pool, path));
    CTxMemPool loaded{Options(false), error};
    const auto accept{AcceptInto(loaded)};
    int calls{0};
    LogCapture capture;
    const bool ok{node::LoadMempool(loaded, path,
                                    [&](const CTransactionRef& tx, int64_t time) {
                                        // The signal comes in the middle of the second acceptance,
                                        // which still finishes; the load then stops before the
                                        // third. Two of three stay in the pool, and neither the
                                        // result nor a summary line reports a complete import.
                                        if (++calls == 2) interrupt.Raise();
                                        return accept(tx, time);
                                    },
                                    interrupt, {})};
    EXPECT_FALSE(ok);
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_FALSE(Contains(capture.Lines(), "Imported mempool transactions"));
}

TEST_F(MempoolFile, TruncatedFilesLoadTheCompleteRecords)
{
    CTxMemPool pool{Options(false), error};
    Fill(pool);
    ASSERT_TRUE(node::DumpMempool(pool, path));
    const Bytes whole{ReadAll(path)};
    // Header 17, count 8, then records of the transaction and 16 bytes.
    const size_t first_end{17 + 8 + TxBytes(x).size() + 16};
    const size_t second_end{first_end + TxBytes(p).size() + 16};
    struct Cut
    {
        size_t length;
        size_t accepted;
    };
    // The cuts fall in turn on an empty file, inside the version, inside the key, inside the
    // record count, one byte before the end of the first record, right after it, inside the third
    // record, and inside the last unbroadcast txid. The last cut keeps all three transactions and
    // must still report failure, as the lists after the records are incomplete.
    for (const Cut cut : {Cut{0, 0}, Cut{5, 0}, Cut{12, 0}, Cut{20, 0}, Cut{first_end - 1, 0},
                          Cut{first_end, 1}, Cut{second_end + 3, 2}, Cut{whole.size() - 1, 3}}) {
        WriteAll(path, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.length)));
        CTxMemPool loaded{Options(false), error};
        LogCapture capture;
        EXPECT_FALSE(Load(loaded)) << cut.length;
        EXPECT_EQ(loaded.size(), cut.accepted) << cut.length;
        EXPECT_TRUE(Contains(capture.Lines(),
                             "Failed to deserialize mempool data on file " + fs::PathToUtf8(path) + ": "))
            << cut.length;
        EXPECT_TRUE(Contains(capture.Lines(), ". Continuing anyway.")) << cut.length;
    }
}

TEST_F(MempoolFile, BadHeadersAndCounts)
{
    {
        Bytes v3{3, 0, 0, 0, 0, 0, 0, 0};
        PutLE(v3, 0);
        WriteAll(path, v3);
        CTxMemPool loaded{Options(false), error};
        LogCapture capture;
        EXPECT_FALSE(Load(loaded));
        // A version this program does not read is named with the file.
        EXPECT_TRUE(Contains(capture.Lines(), "Failed to deserialize mempool data on file " +
                                                  fs::PathToUtf8(path) +
                                                  ": its version 3 is not one this program reads. Continuing "
                                                  "anyway."));
    }
    {
        // The length byte says 7 and seven key bytes follow, so the length itself is the fault and
        // not a missing byte.
        Bytes short_key{2, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7};
        PutLE(short_key, 0);
        WriteAll(path, short_key);
        CTxMemPool loaded{Options(false), error};
        LogCapture capture;
        EXPECT_FALSE(Load(loaded));
        // The stream library appends its error-code text to the message.
        EXPECT_TRUE(Contains(capture.Lines(), "Failed to deserialize mempool data on file " +
                                                  fs::PathToUtf8(path) +
                                                  ": Obfuscation key size should be exactly 8 bytes long"));
        EXPECT_TRUE(Contains(capture.Lines(), ". Continuing anyway."));
        // The load ends in the header, before a record count is read and announced.
        EXPECT_FALSE(Contains(capture.Lines(), "Loading "));
    }
    {
        // A count far beyond the records present: the end of the file.
        Bytes huge{1, 0, 0, 0, 0, 0, 0, 0};
        // In version 1 the count comes straight after the version. Room for 2^60 records cannot be
        // had, so the load must not reserve space by this number; it has to run into the end of
        // the file at the first record.
        PutLE(huge, uint64_t{1} << 60);
        WriteAll(path, huge);
        CTxMemPool loaded{Options(false), error};
        LogCapture capture;
        EXPECT_FALSE(Load(loaded));
        EXPECT_TRUE(Contains(capture.Lines(),
                             "Failed to deserialize mempool data on file " + fs::PathToUtf8(path) + ": "));
    }
    {
        CTxMemPool loaded{Options(false), error};
        LogCapture capture;
        EXPECT_FALSE(
            node::LoadMempool(loaded, dir.Path() / "missing.dat", AcceptInto(loaded), interrupt, {}));
        EXPECT_TRUE(Contains(capture.Lines(), "Failed to open mempool file " +
                                                  fs::PathToUtf8(dir.Path() / "missing.dat") +
                                                  ": No such file or directory (2). Continuing anyway."));
        // Cleared so that the empty log below speaks only for the empty path, which is refused
        // without a word.
        capture.Clear();
        EXPECT_FALSE(node::LoadMempool(loaded, fs::path{}, AcceptInto(loaded), interrupt, {}));
        EXPECT_TRUE(capture.Lines().empty());
    }
}

TEST_F(MempoolFile, FailedDumpsLeaveThePreviousFile)
{
    CTxMemPool pool{Options(false), error};
    Fill(pool);
    // Three bytes that no dump would write, so an untouched file can be told from a new one.
    WriteAll(path, Bytes{9, 9, 9});
    LogCapture capture;
    // No file can be created: false, and no line.
    EXPECT_FALSE(
        node::DumpMempool(pool, path, [](const fs::path&, fs::path&) -> std::FILE* { return nullptr; }));
    EXPECT_FALSE(Contains(capture.Lines(), "Failed to dump mempool"));
    EXPECT_EQ(ReadAll(path), (Bytes{9, 9, 9}));

    // The disk takes fewer bytes than the dump has: logged, and the file
    // the dump created is removed again.
    {
        // The limit holds only inside this block. The records and the listed txids need far more
        // than 64 bytes, so the write breaks off part way.
        FileSizeLimit limit{64};
        EXPECT_FALSE(node::DumpMempool(pool, path));
    }
    EXPECT_TRUE(Contains(capture.Lines(), "Failed to dump mempool: "));
    EXPECT_EQ(ReadAll(path), (Bytes{9, 9, 9}));
    EXPECT_FALSE(TemporaryLeftBeside(path));

    // A directory in the file's place is warned of by its path and left
    // alone; no temporary file is written beside it.
    const fs::path blocked{dir.Path() / "blocked"};
    // The inner folder makes the directory non-empty and shows afterwards that nothing in it was
    // removed.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(node::DumpMempool(pool, blocked));
    EXPECT_TRUE(
        Contains(capture.Lines(), "Mempool file " + fs::PathToUtf8(blocked) +
                                      " is not a file: the mempool is not saved. Move it away so that the "
                                      "mempool can be kept."));
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_FALSE(TemporaryLeftBeside(blocked));
}

TEST_F(MempoolFile, FailedDumpsTellTheirCause)
{
    CTxMemPool pool{Options(false), error};
    Fill(pool);
    LogCapture capture;
    std::string why;
    EXPECT_FALSE(node::DumpMempool(
        pool, path,
        [](const fs::path&, fs::path&) -> std::FILE* {
            // Set as a failed open would set it. The dump puts the text for errno into why, so the
            // value has to last until it is read there.
            errno = EACCES;
            return nullptr;
        },
        /*skip_file_commit=*/false, &why));
    EXPECT_EQ(why, "a temporary file beside " + fs::PathToUtf8(path) +
                       " cannot be created: " + SystemErrorText(EACCES));

    {
        FileSizeLimit limit{64};
        EXPECT_FALSE(
            node::DumpMempool(pool, path, CreateTemporaryFileBeside, /*skip_file_commit=*/false, &why));
    }
    EXPECT_FALSE(why.empty());
    // The text of the first failure was still in why before this dump, so finding the new text in
    // the log is what shows that it was replaced.
    EXPECT_TRUE(Contains(capture.Lines(), "Failed to dump mempool: " + why + "."));

    const fs::path blocked{dir.Path() / "blocked"};
    fs::create_directories(blocked);
    EXPECT_FALSE(
        node::DumpMempool(pool, blocked, CreateTemporaryFileBeside, /*skip_file_commit=*/false, &why));
    EXPECT_EQ(why, fs::PathToUtf8(blocked) + " is not a file; move it away so that the mempool can be kept");
}

// A mempool file of the node's own that does not read is moved aside to the
// first free ".bak" name, named in the log, and the next dump takes a free
// name: nothing the user had at any of the names is lost. A file given to
// import (no saved name) is left where it is.
TEST_F(MempoolFile, AnOwnFileThatDoesNotReadIsMovedAsideBeforeTheDump)
{
    Bytes newer;
    PutLE(newer, 3);
    newer.insert(newer.end(), {1, 2, 3});
    Bytes cut_short;
    PutLE(cut_short, node::MEMPOOL_DUMP_VERSION_NO_XOR_KEY);
    PutLE(cut_short, 5);
    // Six bytes, fewer than the 8 of a version, so a file like this is refused before any version
    // is known.
    const Bytes user{'a', ' ', 'f', 'i', 'l', 'e'};
    const Bytes at_bak{'k', 'e', 'p', 't'};
    struct Case
    {
        std::string name;
        Bytes bytes;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"newer version", newer, "its version 3 is not one this program reads"},
        {"cut short", cut_short, "it is damaged or cut short"},
        {"a user's file", user, "it is damaged or cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bak{fs::PathToUtf8(path) + ".bak"};
        const fs::path bak1{fs::PathToUtf8(path) + ".bak.1"};
        // The case before left its file at .bak.1. That name must be free again, while .bak is
        // taken on purpose, so that each case has to pass over one name and use the next.
        fs::remove(bak1);
        WriteAll(path, c.bytes);
        WriteAll(bak, at_bak);
        // The pin is kept by path outside the fixture, so each case sets it before its load and
        // takes it off at its end.
        compat::PinSavedFile(fs::PathToUtf8(path));
        CTxMemPool pool{Options(true), error};
        LogCapture capture;
        std::string failure;
        // Giving saved_path marks the file as the node's own and allows the move; the load at the
        // end of this test leaves it out.
        EXPECT_FALSE(Load(pool, {.failure = &failure, .saved_path = path}));
        EXPECT_NE(failure.find(c.cause), std::string::npos) << failure;
        EXPECT_TRUE(Contains(capture.Lines(), "Moved the unreadable mempool file " + fs::PathToUtf8(path) +
                                                  " to " + fs::PathToUtf8(bak1) +
                                                  "; the mempool's next save takes its place."));
        EXPECT_EQ(ReadAll(bak1), c.bytes);
        EXPECT_EQ(ReadAll(bak), at_bak);
        // The pool is empty, yet the dump still writes a file, at the name the move has freed. The
        // bytes at .bak.1 are read once more to show that the save did not touch them.
        EXPECT_TRUE(node::DumpMempool(pool, path));
        EXPECT_EQ(ReadAll(bak1), c.bytes);
        compat::UnpinSavedFile(fs::PathToUtf8(path));
    }

    // Imported from a file named by the user: it stays where it is.
    WriteAll(path, newer);
    // Both .bak and .bak.1 are taken by now, so .bak.2 is the name a move would use.
    fs::remove(fs::PathToUtf8(path) + ".bak.2");
    CTxMemPool pool{Options(true), error};
    EXPECT_FALSE(Load(pool));
    EXPECT_EQ(ReadAll(path), newer);
    EXPECT_FALSE(fs::exists(fs::PathToUtf8(path) + ".bak.2"));
}

// A run that reads no mempool file (-persistmempool=0) leaves a file found
// at the name, and its refused dump says why and how to get out of it.
TEST_F(MempoolFile, AFileFoundByARunThatReadsNoneIsLeftAndTold)
{
    const Bytes user{'u', 's', 'e', 'r'};
    WriteAll(path, user);
    // Called with the file already in place, as the refusal is about a file found at the start.
    node::PinUnreadMempoolFile(path, path);
    CTxMemPool pool{Options(true), error};
    Fill(pool);
    LogCapture capture;
    std::string why;
    EXPECT_FALSE(node::DumpMempool(pool, path, CreateUnnamedTemporaryFileBeside, false, &why));
    const std::string expected{
        "Cannot write " + fs::PathToUtf8(path) +
        ": the file at that name was there at the start and was not read "
        "(-persistmempool=0), so it is not replaced; it is left as it is. Move it away, "
        "or start with -persistmempool=1 to read it."};
    EXPECT_EQ(why, expected);
    EXPECT_TRUE(Contains(capture.Lines(), expected));
    EXPECT_EQ(ReadAll(path), user);

    // Moved away: the name is free, and the dump takes it.
    fs::rename(path, fs::PathToUtf8(path) + ".mine");
    // No restart is needed: the same run can save once the name is free.
    EXPECT_TRUE(node::DumpMempool(pool, path));
    compat::UnpinSavedFile(fs::PathToUtf8(path));
}

TEST(MempoolFileSettings, PathAndPersistenceFromTheOptions)
{
    SelectChainParams(ChainType::Regtest);
    TempLogDir dir;
    ArgsManager args;
    for (const char* name : {"-datadir=<dir>", "-persistmempool"})
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.ForceSetOption("-datadir", fs::PathToUtf8(dir.Path()));
    // The chain chosen above adds its own folder, regtest, under the data directory.
    EXPECT_EQ(node::MempoolFilePath(args), fs::path{dir.Path() / "regtest" / "mempool.dat"});
    // Persistence is on when the option is not given.
    EXPECT_TRUE(node::MempoolPersistenceEnabled(args));
    args.ForceSetOption("-persistmempool", "0");
    EXPECT_FALSE(node::MempoolPersistenceEnabled(args));
}

} // namespace

// The move aside takes only the file the load opened and judged: a file the
// user put at the name after that (theirs, never read) keeps its name and
// bytes, no ".bak" name is left to it, the log says so, and the dumps of
// the run refuse it as not read.
TEST_F(MempoolFile, AFilePutAtTheNameAfterTheOpenIsNotMovedAside)
{
    Bytes newer;
    PutLE(newer, 3);
    newer.insert(newer.end(), {1, 2, 3});
    const Bytes user{'m', 'y', ' ', 'n', 'o', 't', 'e', 's'};
    const fs::path moved{dir.Path() / "moved-by-user"};
    const fs::path bak{fs::PathToUtf8(path) + ".bak"};
    WriteAll(path, newer);
    compat::PinSavedFile(fs::PathToUtf8(path));
    CTxMemPool pool{Options(true), error};
    Fill(pool);
    LogCapture capture;
    // Opened as the load does; then, before the move aside, the user moves
    // the node's file away and puts one of their own at the name.
    const auto open_then_swap{[&](const fs::path& name, const char* mode) {
        // The order matters: the handle is taken first and goes on reading the node's file after
        // the rename, so the load judges that file while the name already leads to the user's.
        std::FILE* const file{fs::OpenFile(name, mode)};
        fs::rename(path, moved);
        WriteAll(path, user);
        return file;
    }};
    EXPECT_FALSE(Load(pool, {.mockable_fopen_function = open_then_swap, .saved_path = path}));
    EXPECT_EQ(ReadAll(path), user);
    EXPECT_EQ(ReadAll(moved), newer);
    EXPECT_FALSE(fs::exists(bak));
    EXPECT_TRUE(
        Contains(capture.Lines(), "The mempool file at " + fs::PathToUtf8(path) +
                                      " changed while it was moved aside (another file was put at its "
                                      "name); that file was not read and is left as it is."));
    std::string why;
    EXPECT_FALSE(node::DumpMempool(pool, path, CreateTemporaryFileBeside, /*skip_file_commit=*/false, &why));
    EXPECT_EQ(why, "Cannot write " + fs::PathToUtf8(path) +
                       ": the file there was put at that name while the node moved the unreadable one aside, "
                       "and was not read; it is left as it is. Move it away and restart the node to save the "
                       "mempool again.");
    // Read again, because the refused dump could have replaced it as well.
    EXPECT_EQ(ReadAll(path), user);
    compat::UnpinSavedFile(fs::PathToUtf8(path));
}

// A link at the mempool file's name, dangling or to a user's file, is not
// the node's file: the dump leaves the link and what it leads to, and says
// so; nothing else stays in the folder.
TEST_F(MempoolFile, ALinkAtTheNameIsLeftByTheDump)
{
    const Bytes user{'m', 'y', ' ', 'n', 'o', 't', 'e', 's'};
    const fs::path users{dir.Path() / "users"};
    fs::create_directories(users);
    WriteAll(users / "notes.txt", user);
    // The first target does not exist, which shows that the dump creates no file through a
    // dangling link; the second does exist and must keep its bytes.
    for (const fs::path& target : {users / "nothing-here.dat", users / "notes.txt"}) {
        fs::create_symlink(target, path);
        CTxMemPool pool{Options(true), error};
        LogCapture capture;
        std::string why;
        EXPECT_FALSE(
            node::DumpMempool(pool, path, CreateTemporaryFileBeside, /*skip_file_commit=*/false, &why));
        const std::string text{fs::PathToUtf8(path) + " is a link (to '" + fs::PathToUtf8(target) +
                               "'); the mempool file is left as it is and not saved: remove it, and the node "
                               "saves its own file there again."};
        EXPECT_EQ(why, text);
        EXPECT_TRUE(Contains(capture.Lines(), text)) << fs::PathToUtf8(target);
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(fs::read_symlink(path), target);
        EXPECT_EQ(ReadAll(users / "notes.txt"), user);
        EXPECT_FALSE(fs::exists(users / "nothing-here.dat"));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{path.parent_path()}) {
            // The users folder was made by the test itself. What remains must be the link alone,
            // with neither a temporary file nor a .bak name.
            if (entry.path() != users) names.push_back(fs::PathToUtf8(entry.path().filename()));
        }
        EXPECT_EQ(names, std::vector<std::string>{fs::PathToUtf8(path.filename())});
        // Removes the link and not its target, so the next round can create its own link at the
        // same name.
        fs::remove(path);
    }
}

// A mempool file reached through a link at its name is the file judged: the
// link is moved aside as before, and the file it leads to stays untouched.
TEST_F(MempoolFile, ALinkToAnUnreadableFileIsMovedAside)
{
    Bytes newer;
    PutLE(newer, 3);
    newer.insert(newer.end(), {1, 2, 3});
    const fs::path target{dir.Path() / "kept-elsewhere.dat"};
    const fs::path bak{fs::PathToUtf8(path) + ".bak"};
    WriteAll(target, newer);
    fs::create_symlink(target, path);
    compat::PinSavedFile(fs::PathToUtf8(path));
    CTxMemPool pool{Options(true), error};
    LogCapture capture;
    EXPECT_FALSE(Load(pool, {.saved_path = path}));
    EXPECT_TRUE(Contains(capture.Lines(), "Moved the unreadable mempool file " + fs::PathToUtf8(path) +
                                              " to " + fs::PathToUtf8(bak) +
                                              "; the mempool's next save takes its place."));
    EXPECT_TRUE(fs::is_symlink(bak));
    EXPECT_EQ(fs::read_symlink(bak), target);
    // Here symlink_status looks at the name itself. A plain exists follows links, and so would
    // also be false for a dangling link still standing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(ReadAll(target), newer);
    compat::UnpinSavedFile(fs::PathToUtf8(path));
}
