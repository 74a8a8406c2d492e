/*
 * Checks how a block policy estimator keeps its estimates on disk: the byte layout, which files
 * loading takes or refuses, how a save replaces a file, and how a file at the old path moves to
 * the new one. Small files are built byte by byte with the Put helpers, while SimulatedBytes runs
 * a ChainSim and saves it, which gives real data to patch or cut. Loading happens in the
 * CBlockPolicyEstimator constructor and saving in FlushFeeEstimates, so a test puts its file in
 * place, constructs, flushes, and then compares bytes. A LogCapture has to exist before the call
 * whose messages it counts.
 */
#include <node/fees/block_policy_estimator.h>
#include <node/fees/estimator_files.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/fee_estimator_sim.h>
#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/log_capture.h>
#include <util/base/double_bits.h>
#include <util/files/fs.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace stdfs = std::filesystem;
using test_fees::ChainSim;
using test_fees::TxGroup;

namespace {

std::string Bytes(const stdfs::path& path) { return ReadFileText(path); }

// Missing parent folders are made and an existing file is overwritten. The stream closes on
// return, so an estimator constructed next finds the bytes in the file.
void WriteBytes(const stdfs::path& path, const std::string& bytes)
{
    stdfs::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << bytes;
}

//! Whether an entry beside `file` has a name that begins with the file's
//! and a dot: a temporary file left by a save.
bool TemporaryLeftBeside(const stdfs::path& file)
{
    // The dot keeps the file from matching itself: for keep.dat the prefix is "keep.dat.", which
    // "keep.dat" does not begin with. A keep.dat.bak would match too, so this suits tests that
    // expect no backup beside the file.
    const std::string prefix{file.filename().string() + "."};
    // The iterator throws when the parent folder does not exist, so the folder has to be there
    // before this is called.
    for (const auto& entry : stdfs::directory_iterator{file.parent_path()}) {
        if (entry.path().filename().string().starts_with(prefix)) return true;
    }
    return false;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1. Comparing with 1
// therefore also catches a message that is logged twice.
size_t CountContaining(const LogCapture& capture, const std::string& text)
{
    size_t n = 0;
    for (const auto& line : capture.Lines())
        n += line.find(text) != std::string::npos;
    return n;
}

// Little-endian pieces of a hand-made file.
void PutU32(std::string& out, uint32_t v)
{
    // Lowest byte first: 309900 is 0x0004BA8C and goes out as 8C BA 04 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutDouble(std::string& out, double d)
{
    // The double's 64-bit pattern is written lowest byte first: 100.0 is 0x4059000000000000, so
    // six zero bytes come first, then 59 and 40.
    const uint64_t v = EncodeDoubleBits(d);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutCount(std::string& out, size_t n)
{
    // The compact size form that ReadCompactSize reads back: below 253 the count is its own single
    // byte, otherwise the marker FD and two bytes, low one first. 237 takes one byte, 1000 becomes
    // FD E8 03. Counts above 65535 would lose their upper bits here; the largest one used is 1001.
    if (n < 253) {
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(0xFD));
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
    }
}
void PutVector(std::string& out, size_t n, double value)
{
    // The length goes before the values, so a vector of 2 doubles takes 1 + 2 * 8 = 17 bytes. The
    // offsets in the "failure rows" case of RejectedFilesLeaveAFreshEstimator rely on that size.
    PutCount(out, n);
    for (size_t i = 0; i < n; ++i)
        PutDouble(out, value);
}

/** A horizon record for `buckets` buckets with `periods` rows. */
std::string HorizonRecord(double decay, uint32_t scale, size_t buckets, size_t periods)
{
    // Fields in file order: decay (8 bytes), scale (4), two vectors with a value per bucket, then
    // two matrices, each a row count followed by its rows. With 2 buckets and 1 period that makes
    // 12 + 2 * 17 + 2 * (1 + 17) = 82 bytes. Both matrices get the same number of rows, as the
    // loader refuses a file where they differ.
    std::string out;
    PutDouble(out, decay);
    PutU32(out, scale);
    PutVector(out, buckets, 0.0);
    PutVector(out, buckets, 0.0);
    for (int matrix = 0; matrix < 2; ++matrix) {
        PutCount(out, periods);
        for (size_t p = 0; p < periods; ++p)
            PutVector(out, buckets, 0.0);
    }
    return out;
}

/** A whole file with `buckets` ascending boundaries and given horizons. */
std::string HandMadeFile(size_t buckets, const std::string& medium, const std::string& shortRecord,
                         const std::string& longRecord, uint32_t best = 10, uint32_t first = 0,
                         uint32_t hbest = 0)
{
    // The header is four 32-bit numbers, 16 bytes in all: version, best height, first recorded
    // height and the best height of the history. A file that is to load needs first <= hbest <=
    // best, which the defaults 0, 0 and 10 satisfy.
    std::string out;
    PutU32(out, 309900);
    PutU32(out, best);
    PutU32(out, first);
    PutU32(out, hbest);
    PutCount(out, buckets);
    // Boundaries run 100, 101, 102 and so on, strictly ascending for any bucket count.
    for (size_t i = 0; i < buckets; ++i)
        PutDouble(out, 100.0 + static_cast<double>(i));
    // The medium record stands before the short and the long one. Swapping them would still give a
    // file that parses, but with the horizons exchanged.
    return out + medium + shortRecord + longRecord;
}

// The smallest horizon: one period of one block, so the longest target it tracks is 1.
std::string DefaultRecord(size_t buckets) { return HorizonRecord(0.5, 1, buckets, 1); }

/** A small estimates file whose header (version and heights) reads. */
std::string ValidHeaderFile()
{
    // The records are complete as well, 16 + 17 + 3 * 82 = 279 bytes, because the migration reads
    // the whole file before it moves it and would refuse a bare header.
    return HandMadeFile(2, DefaultRecord(2), DefaultRecord(2), DefaultRecord(2));
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own temporary
// directory. Within one test the helpers reuse fixed names such as fresh.dat and sim.dat.
class EstimatesFileTest : public ::testing::Test
{
protected:
    // Builds the path and creates nothing. The fees folder comes into being with the first
    // WriteBytes or the first save.
    stdfs::path File(const std::string& name) const { return m_dir.Path() / "fees" / name; }

    /** The bytes of the estimates file an estimator loaded from `path`
     *  writes back. */
    std::string Reflush(const stdfs::path& path, bool read_stale = false)
    {
        // The save goes to the same path it loaded from, so the caller's file is replaced. A test
        // that needs the input again has to keep its own copy of the bytes or write the file anew.
        CBlockPolicyEstimator est{path, read_stale};
        est.FlushFeeEstimates();
        return Bytes(path);
    }

    /** What a fresh estimator writes. */
    std::string FreshBytes()
    {
        // The file of an earlier call is removed first; otherwise the estimator would load it
        // instead of starting without one. Removing a name that does not exist is no error.
        const stdfs::path path = File("fresh.dat");
        stdfs::remove(path);
        return Reflush(path);
    }

    /** A file of a simulated chain: four groups for 300 blocks. */
    std::string SimulatedBytes()
    {
        // The file stays at sim.dat after the return, and RoundTripIsBitForBitAndKeepsTheEstimates
        // loads it from there once more.
        const stdfs::path path = File("sim.dat");
        stdfs::remove(path);
        CBlockPolicyEstimator est{path, false};
        ChainSim sim{est};
        sim.Run({{40000, 1, 2}, {16000, 3, 2}, {8000, 7, 2}, {4000, 21, 2}}, 300);
        est.FlushFeeEstimates();
        return Bytes(path);
    }

    TempLogDir m_dir;
};

} // namespace

TEST_F(EstimatesFileTest, LayoutOfAWrittenFile)
{
    // Reads the header with the stream classes instead of the Put helpers, which ties the layout
    // those helpers assume to what a save really writes.
    const std::string bytes = SimulatedBytes();
    DataStream s{std::as_bytes(std::span{bytes.data(), bytes.size()})};
    int32_t version;
    uint32_t best, first, hbest;
    s >> version >> best >> first >> hbest;
    EXPECT_EQ(version, 309900);
    EXPECT_EQ(best, 300u);
    // No history was loaded, so the current run's range is written.
    EXPECT_EQ(first, 2u);
    // Without loaded history this equals the best height; after a load it can lag behind, as
    // HistoryIsCarriedForwardByTheSpanRule shows.
    EXPECT_EQ(hbest, 300u);
    EXPECT_EQ(ReadCompactSize(s), 237u);
    uint64_t bits;
    s >> bits;
    EXPECT_EQ(bits, 0x4059000000000000u); // 100.0
    // 236 boundaries, the last being 1e99, then the medium record's decay.
    for (int i = 0; i < 235; ++i)
        s >> bits;
    // One boundary was read before the loop and 235 in it, so this is the 237th and last.
    s >> bits;
    EXPECT_EQ(DecodeDoubleBits(bits), 1e99);
    s >> bits;
    EXPECT_EQ(DecodeDoubleBits(bits), 0.9952);
    uint32_t scale;
    s >> scale;
    EXPECT_EQ(scale, 2u);
    // The record's first vector has one entry per bucket, so its length repeats the boundary
    // count.
    EXPECT_EQ(ReadCompactSize(s), 237u);
}

TEST_F(EstimatesFileTest, RoundTripIsBitForBitAndKeepsTheEstimates)
{
    // The bytes are kept in memory because Reflush at the end rewrites copy.dat, and its result
    // has to be compared with the original content.
    const std::string bytes = SimulatedBytes();
    const stdfs::path copy = File("copy.dat");
    WriteBytes(copy, bytes);
    {
        CBlockPolicyEstimator loaded{copy, false};
        CBlockPolicyEstimator original{File("sim.dat"), false};
        // 149 is the highest target the stored history supports: it spans 300 - 2 = 298 blocks,
        // and half of that is usable.
        for (int target : {2, 5, 12, 30, 100, 149}) {
            FeeCalculation a, b;
            EXPECT_EQ(loaded.estimateSmartFee(target, &a, false).GetFee(),
                      original.estimateSmartFee(target, &b, false).GetFee());
            // The loaded history supports the same targets.
            EXPECT_EQ(a.usedTarget, b.usedTarget);
            // Guards the comparison above: if neither file had loaded, both estimators would
            // report a used target of 0 and agree without proving anything.
            EXPECT_NE(a.usedTarget, 0);
        }
    }
    // Identical bytes show that no value was rounded or recomputed between loading and saving,
    // which comparing a handful of estimates could not show.
    EXPECT_EQ(Reflush(copy), bytes);
    EXPECT_FALSE(TemporaryLeftBeside(copy));
}

TEST_F(EstimatesFileTest, HistoryIsCarriedForwardByTheSpanRule)
{
    const stdfs::path path = File("hist.dat");
    WriteBytes(path, SimulatedBytes());
    CBlockPolicyEstimator est{path, false};
    // The simulation goes on from height 300, the best height in the file. The first transactions
    // enter at 301 and, with a delay of 1, confirm at 302.
    ChainSim sim{est, 300};
    const std::vector<TxGroup> group{{40000, 1, 1}};
    // Saves and reads the header back, as the carried range is visible in the file. The calls in
    // between do not disturb the estimator, so the runs below add up to one chain.
    const auto heights = [&] {
        est.FlushFeeEstimates();
        const std::string bytes = Bytes(path);
        DataStream s{std::as_bytes(std::span{bytes.data(), bytes.size()})};
        int32_t version;
        uint32_t best, first, hbest;
        s >> version >> best >> first >> hbest;
        return std::vector<uint32_t>{best, first, hbest};
    };
    // Tracking starts at once at the loaded height: the first confirmation
    // is at 302. Loaded span 298: the current run's range replaces it once
    // it exceeds 149.
    sim.Run(group, 10);
    // The current span is 310 - 302 = 8, far below 149, so the loaded first and last heights 2 and
    // 300 stay while the best height moves on to 310.
    EXPECT_EQ(heights(), (std::vector<uint32_t>{310, 2, 300}));
    sim.Run(group, 141); // span 451 - 302 = 149
    // Exactly half of the loaded span is not enough: the comparison is strict, and the loaded
    // range is still the one written.
    EXPECT_EQ(heights(), (std::vector<uint32_t>{451, 2, 300}));
    sim.Run(group, 1);
    // One block more gives 452 - 302 = 150, which exceeds 149. The range now starts at the run's
    // own first height, and the history's end becomes the best height.
    EXPECT_EQ(heights(), (std::vector<uint32_t>{452, 302, 452}));
}

TEST_F(EstimatesFileTest, RejectedFilesLeaveAFreshEstimator)
{
    // The reference that each rejected file must lead to. It is taken before any bad file is
    // loaded.
    const std::string fresh = FreshBytes();
    const std::string good = SimulatedBytes();
    // Header, a one-byte count of 237 boundaries, the boundaries.
    const size_t medium_decay = 16 + 1 + 237 * 8;
    // Overwrites as many bytes as the piece has and leaves the length alone, so the offsets of
    // later fields stay valid. In the header the version is at 0, the first height at 8 and the
    // history's best at 12; the medium decay is at 16 + 1 + 1896 = 1913 and its scale 8 bytes on.
    const auto with = [&](size_t offset, const std::string& piece) {
        std::string bytes = good;
        bytes.replace(offset, piece.size(), piece);
        return bytes;
    };
    const auto u32 = [](uint32_t v) {
        std::string out;
        PutU32(out, v);
        return out;
    };
    const auto dbl = [](double d) {
        std::string out;
        PutDouble(out, d);
        return out;
    };
    struct Case
    {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    // Heights of 301 break the order against the good file's best height of 300. A cut at 500
    // bytes falls inside the 61st boundary. In "sum count", byte 12 of the record is the length of
    // its first vector, changed from 3 to 2. In "failure rows", the first 81 bytes of a two-period
    // record end after its first matrix, and a second matrix with a single row is appended, so the
    // row counts are 2 and 1.
    const std::vector<Case> cases{
        {"newer version", with(0, u32(309901)), "File version (309901) too high to be read."},
        {"older version", with(0, u32(309899)), "File version (309899) incompatible: Too old to be read"},
        {"version 0", with(0, u32(0)), "File version (0) incompatible: Too old to be read"},
        {"first above best", with(8, u32(301)), "Historical block range for estimates is invalid"},
        {"best above seen", with(12, u32(301)), "Historical block range for estimates is invalid"},
        {"empty", "", "end of file"},
        {"truncated header", good.substr(0, 14), "end of file"},
        {"truncated buckets", good.substr(0, 500), "end of file"},
        {"truncated last record", good.substr(0, good.size() - 1), "end of file"},
        {"garbage", std::string(4000, '\x5a'), "too high to be read"},
        {"medium decay 0", with(medium_decay, dbl(0)), "Decay must be between 0 and 1 (non-inclusive)"},
        {"medium decay 1", with(medium_decay, dbl(1)), "Decay must be between 0 and 1 (non-inclusive)"},
        {"medium scale 0", with(medium_decay + 8, u32(0)), "Scale must be non-zero"},
        // 24 periods of 43 blocks track 1032 confirms.
        {"medium scale 43", with(medium_decay + 8, u32(43)), "between 1 and 1008 (one week) confirms"},
        {"one bucket", HandMadeFile(1, DefaultRecord(1), DefaultRecord(1), DefaultRecord(1)),
         "Must have between 2 and 1000 feerate buckets"},
        {"1001 buckets", HandMadeFile(1001, DefaultRecord(1001), DefaultRecord(1001), DefaultRecord(1001)),
         "Must have between 2 and 1000 feerate buckets"},
        {"sum count",
         HandMadeFile(3, HorizonRecord(0.5, 1, 3, 1).replace(12, 1, "\x02"), DefaultRecord(3),
                      DefaultRecord(3)),
         "Mismatch in feerate average bucket count"},
        {"failure rows",
         HandMadeFile(2, DefaultRecord(2), DefaultRecord(2),
                      HorizonRecord(0.5, 1, 2, 2).substr(0, 12 + 2 * 17 + 1 + 2 * 17) + "\x01" +
                          std::string(1, '\x02') + std::string(16, '\0')),
         "Mismatch in confirms tracked for failures"},
    };
    for (const Case& c : cases) {
        const stdfs::path path = File("bad.dat");
        WriteBytes(path, c.bytes);
        // A new capture per case, opened before the estimator is constructed, so the counts of 1
        // cover this file's load and no earlier one.
        LogCapture capture;
        const std::string written = Reflush(path);
        EXPECT_EQ(CountContaining(capture, "Unable to read policy estimator data (non-fatal): "), 1u)
            << c.name;
        // The reason has to show up in a single line, so a file refused for a different cause than
        // intended fails here.
        EXPECT_EQ(CountContaining(capture, c.reason), 1u)
            << c.name << ::testing::PrintToString(capture.Lines());
        EXPECT_EQ(CountContaining(capture, "Failed to read fee estimates from " + fs::PathToUtf8(path) +
                                               ". Continue anyway."),
                  1u)
            << c.name;
        // Fresh state, and the flush wrote a valid file in its place.
        EXPECT_EQ(written, fresh) << c.name;
    }
}

TEST_F(EstimatesFileTest, FilesOfOtherShapesAreAcceptedAndKept)
{
    struct Case
    {
        size_t buckets;
        uint32_t scale;
        size_t periods;
    };
    // The accepted limits: 2 and 1000 buckets, and the longest tracked target of 1008, reached
    // once as 1 period of 1008 blocks and once as 42 periods of 24.
    for (const Case& c : {Case{2, 1, 1}, Case{1000, 1, 1}, Case{3, 1008, 1}, Case{3, 24, 42}}) {
        const std::string bytes = HandMadeFile(c.buckets, HorizonRecord(0.5, c.scale, c.buckets, c.periods),
                                               DefaultRecord(c.buckets), DefaultRecord(c.buckets), 10, 4, 9);
        const stdfs::path path = File("shape.dat");
        WriteBytes(path, bytes);
        {
            CBlockPolicyEstimator est{path, false};
            // The tracked range comes from the loaded record, not from the built-in shape of 24
            // periods of 2 blocks.
            EXPECT_EQ(est.maxTrackedTarget(EstimateHorizon::MEDIUM), c.scale * c.periods);
            EXPECT_EQ(est.maxTrackedTarget(EstimateHorizon::SHORT), 1u);
            // The overall limit is 1 even where the medium horizon tracks 1008, as the long
            // record, a DefaultRecord, sets it.
            EXPECT_EQ(est.maxTarget(), 1u);
        }
        // No block was processed, so the heights 10, 4 and 9 have to come back unchanged along
        // with the shape and the values.
        EXPECT_EQ(Reflush(path), bytes) << c.buckets;
    }
}

TEST_F(EstimatesFileTest, AgeLimitOfTheFile)
{
    const std::string bytes = SimulatedBytes();
    const std::string fresh = FreshBytes();
    // The file is written anew for each check because Reflush replaces it and thereby its
    // modification time. The time is set after the write, which would otherwise reset it to now.
    const auto aged = [&](std::chrono::minutes age) {
        const stdfs::path path = File("aged.dat");
        WriteBytes(path, bytes);
        stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - age);
        return path;
    };
    {
        LogCapture capture;
        const stdfs::path path = aged(std::chrono::hours{61});
        EXPECT_EQ(Reflush(path), fresh);
        EXPECT_EQ(CountContaining(capture, "Fee estimation file " + fs::PathToUtf8(path) +
                                               " too old (age=61 > 60 hours) and will not be used to avoid "
                                               "serving stale estimates."),
                  1u);
    }
    EXPECT_EQ(Reflush(aged(std::chrono::hours{61}), /*read_stale=*/true), bytes);
    // 60 hours and 59 minutes count as 60 whole hours, which is not more than the limit of 60, so
    // the file is still loaded and comes back byte for byte.
    EXPECT_EQ(Reflush(aged(std::chrono::minutes{60 * 60 + 59})), bytes);
    CBlockPolicyEstimator est{aged(std::chrono::hours{5}), false};
    // The age is in whole hours, so the moments that pass between setting the time and this call
    // do not matter.
    EXPECT_EQ(est.estimatesFileAge(), std::chrono::hours{5});
}

TEST_F(EstimatesFileTest, MissingFileAndDirectory)
{
    // Neither a nor b exists, so the save has to create more than one level of folders.
    const stdfs::path path = m_dir.Path() / "a" / "b" / "est.dat";
    LogCapture capture;
    {
        CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(CountContaining(capture, fs::PathToUtf8(path) + " is not found. Continue anyway."), 1u);
        est.FlushFeeEstimates();
    }
    EXPECT_EQ(Bytes(path), FreshBytes());

    // A parent that is a file cannot become a directory: nothing is written.
    WriteBytes(m_dir.Path() / "plain", "x");
    CBlockPolicyEstimator blocked{m_dir.Path() / "plain" / "fees" / "est.dat", false};
    // Drops what the constructor logged, so that the count below belongs to the save.
    capture.Clear();
    blocked.FlushFeeEstimates();
    EXPECT_EQ(CountContaining(capture, "Failed to create fee estimates directory " +
                                           fs::PathToUtf8(m_dir.Path() / "plain" / "fees")),
              1u);
    EXPECT_EQ(Bytes(m_dir.Path() / "plain"), "x");
}

TEST_F(EstimatesFileTest, AFailedWriteLeavesThePreviousFileWhole)
{
    const std::string bytes = SimulatedBytes();
    const stdfs::path path = File("keep.dat");
    WriteBytes(path, bytes);
    CBlockPolicyEstimator est{path, false};
    ChainSim sim{est, 300};
    // Five more blocks change the estimator's state. Without them a successful save could write
    // the same bytes as before, and neither the untouched file nor the EXPECT_NE at the end would
    // prove anything.
    sim.Run({{40000, 1, 1}}, 5);
    // The temporary file cannot be created (beside a file whose name is as
    // long as the file system allows, its longer name is refused): the
    // estimates file is untouched.
    const stdfs::path long_named = File(std::string(255, 'k'));
    // Loading works, since a name of 255 characters is still allowed. The temporary file's name is
    // longer than the target's, so creating it fails with error 36 on Linux.
    WriteBytes(long_named, bytes);
    LogCapture capture;
    {
        CBlockPolicyEstimator other{long_named, false};
        ChainSim other_sim{other, 300};
        other_sim.Run({{40000, 1, 1}}, 5);
        other.FlushFeeEstimates();
    }
    EXPECT_EQ(CountContaining(capture, "Failed to write fee estimates to " + fs::PathToUtf8(long_named) +
                                           ": File name too long (36). Continue anyway."),
              1u);
    EXPECT_EQ(Bytes(long_named), bytes);

    // The disk takes fewer bytes than the file has: the cause is named, and
    // the file stays whole.
    capture.Clear();
    {
        // Half the needed size lets the write begin and then fail part way, with error 27. The
        // limit ends with this block, so the last save of the test is free of it.
        FileSizeLimit limit{bytes.size() / 2};
        est.FlushFeeEstimates();
    }
    EXPECT_EQ(CountContaining(capture, "Failed to write fee estimates to " + fs::PathToUtf8(path) +
                                           ": File too large (27). Continue anyway."),
              1u);
    EXPECT_EQ(Bytes(path), bytes);
    EXPECT_FALSE(TemporaryLeftBeside(path));
    // The same estimator saves again and succeeds, which shows that the failed attempt cost it
    // neither its state nor its ability to write.
    est.FlushFeeEstimates();
    EXPECT_NE(Bytes(path), bytes);
    EXPECT_FALSE(TemporaryLeftBeside(path));
}

// A pipe put at the estimates file while the node runs is not replaced by
// the save at stop: it stays, the save is skipped with a warning that names
// it, and no temporary file is left.
TEST_F(EstimatesFileTest, APipeAtTheFileIsLeft)
{
    const stdfs::path path = File("pipe.dat");
    WriteBytes(path, SimulatedBytes());
    CBlockPolicyEstimator est{path, false};
    // The estimator has loaded by now, so the pipe appears between start and save. The name must
    // be free first, as mkfifo fails on an existing one.
    stdfs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    LogCapture capture;
    // Opening a pipe for writing normally blocks until a reader comes, so a save that opened this
    // path directly could hang the test instead of failing it.
    est.FlushFeeEstimates();
    EXPECT_EQ(CountContaining(capture, "Fee estimates are not written to " + fs::PathToUtf8(path) +
                                           ", which is left as it is. It is not a file: move it away so that "
                                           "the estimates can be kept."),
              1u);
    EXPECT_TRUE(stdfs::is_fifo(path));
    EXPECT_FALSE(TemporaryLeftBeside(path));
}

// An estimates file that does not read (of a newer format, or cut short) is
// moved aside to the first free ".bak" name, named in the log, and the save
// takes a free name: what stood at ".bak" and the file itself are kept.
TEST_F(EstimatesFileTest, AFileThatDoesNotReadIsMovedAsideAndKept)
{
    // Just the version number is meaningful; the text behind it stands for content that this
    // format cannot parse.
    std::string newer;
    PutU32(newer, BLOCK_POLICY_ESTIMATES_VERSION + 1);
    newer += "later format";
    // 100 bytes hold the header, the boundary count and 10 whole boundaries; the cut falls inside
    // the 11th.
    const std::string cut_short{SimulatedBytes().substr(0, 100)};
    const std::vector<std::pair<std::string, std::string>> cases{{"newer format", newer},
                                                                 {"cut short", cut_short}};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // The size makes the name unique: 16 bytes give kept_16.dat and 100 give kept_100.dat.
        // With a shared name the second case would find .bak.1 already taken.
        const stdfs::path path{File("kept_" + std::to_string(bytes.size()) + ".dat")};
        const stdfs::path bak{path.string() + ".bak"};
        const stdfs::path bak1{path.string() + ".bak.1"};
        WriteBytes(path, bytes);
        // Occupies the first backup name, which forces the move to .bak.1 and shows that an
        // existing backup is not overwritten.
        WriteBytes(bak, "the user's");
        LogCapture capture;
        {
            CBlockPolicyEstimator est{path, false};
            // The move is logged while the estimator is constructed, before any save, so the
            // unreadable content is already out of the way when FlushFeeEstimates writes to the
            // name.
            EXPECT_EQ(CountContaining(capture, "Moved the unreadable fee estimates file " +
                                                   fs::PathToUtf8(path) + " to " + fs::PathToUtf8(bak1) +
                                                   "; new ones take its place."),
                      1u);
            EXPECT_EQ(CountContaining(capture, "Failed to read fee estimates from " + fs::PathToUtf8(path) +
                                                   ". Continue anyway."),
                      1u);
            est.FlushFeeEstimates();
        }
        EXPECT_EQ(Bytes(bak1), bytes);
        EXPECT_EQ(Bytes(bak), "the user's");
        EXPECT_EQ(Bytes(path), FreshBytes());
    }
}

// The move aside takes only the file the start opened and judged: what was
// put at the name since (a user's file, a link) keeps its name, no ".bak"
// name is left to it, the log says so, and the save refuses it as not read.
TEST_F(EstimatesFileTest, OnlyTheFileReadIsMovedAside)
{
    std::string newer;
    PutU32(newer, BLOCK_POLICY_ESTIMATES_VERSION + 1);
    newer += "later format";
    const stdfs::path users{m_dir.Path() / "users_notes"};
    WriteBytes(users, "my notes");
    const std::vector<std::pair<std::string, std::function<void(const stdfs::path&)>>> cases{
        {"a user's file", [](const stdfs::path& path) { WriteBytes(path, "my notes"); }},
        {"a link", [&](const stdfs::path& path) { stdfs::create_symlink(users, path); }},
    };
    for (const auto& [name, put] : cases) {
        SCOPED_TRACE(name);
        const stdfs::path path{File("raced_" + std::to_string(&name - &cases.front().first) + ".dat")};
        const stdfs::path moved{m_dir.Path() / ("moved_" + std::to_string(&name - &cases.front().first))};
        WriteBytes(path, newer);
        // Taken while the unreadable file is still at the name. This is the identity the start
        // would have noted, and the move below compares against it.
        const std::optional<compat::FileIdentity> read{compat::IdentityOf(fs::PathToUtf8(path))};
        ASSERT_TRUE(read);
        // Renamed and not deleted: while the old file exists its file number stays in use, so the
        // file put in its place cannot receive the same one and pass for it.
        stdfs::rename(path, moved);
        put(path);
        const std::optional<compat::FileIdentity> there{compat::IdentityOfEntry(fs::PathToUtf8(path))};
        LogCapture capture;
        // Called directly, because the exchange has to fall between reading the file and moving it
        // aside, a moment that constructing an estimator gives no way to step into.
        KeepUnreadableEstimatorFile(path, path, "fee estimates", read);
        EXPECT_EQ(CountContaining(capture, "The fee estimates file at " + fs::PathToUtf8(path) +
                                               " changed while it was moved aside (another file was put at its "
                                               "name); that file was not read and is left as it is."),
                  1u);
        EXPECT_EQ(CountContaining(capture, "Moved the unreadable"), 0u);
        EXPECT_EQ(compat::IdentityOfEntry(fs::PathToUtf8(path)), there);
        // symlink_status looks at the entry itself. Plain exists follows links and would miss a
        // .bak link whose target is gone.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path.string() + ".bak")));
        EXPECT_EQ(Bytes(moved), newer);
        EXPECT_EQ(Bytes(users), "my notes");
        compat::UnpinSavedFile(fs::PathToUtf8(path));
    }
}

// A link in the fees folder at an estimator file's name is not read through
// (the estimates it leads to stay unloaded) and not replaced by the save:
// both are told, with where it leads and the way out.
TEST_F(EstimatesFileTest, ALinkAtTheFileIsNeitherReadNorReplaced)
{
    const std::string estimates{SimulatedBytes()};
    const stdfs::path users{m_dir.Path() / "users_estimates.dat"};
    WriteBytes(users, estimates);
    const stdfs::path path{File("linked.dat")};
    stdfs::create_symlink(users, path);
    LogCapture capture;
    {
        // The link leads to estimates that would load, so the refusal is due to the link and not
        // to the content.
        CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(
            CountContaining(capture, fs::PathToUtf8(path) + " is not read: it is a link (to '" +
                                         fs::PathToUtf8(users) +
                                         "'); the node keeps its fee estimates only in files of its own "
                                         "there. Remove the link, and the node saves there again."),
            1u);
        // Nothing of the linked estimates was taken: the save would write
        // them back otherwise.
        est.FlushFeeEstimates();
        EXPECT_EQ(
            CountContaining(capture, "Cannot write " + fs::PathToUtf8(path) + ": it is a link (to '" +
                                         fs::PathToUtf8(users) +
                                         "'); the node keeps its fee estimates only in files of its own "
                                         "there. Remove the link, and the node saves there again."),
            1u);
    }
    EXPECT_TRUE(stdfs::is_symlink(path));
    // A save that wrote through the link would have replaced these estimates with those of an
    // estimator that loaded nothing.
    EXPECT_EQ(Bytes(users), estimates);
    EXPECT_FALSE(TemporaryLeftBeside(path));

    // The link removed, the save takes the name again.
    stdfs::remove(path);
    // A second estimator, constructed with nothing at the name, starts empty, so its save equals a
    // fresh one.
    CBlockPolicyEstimator est{path, false};
    est.FlushFeeEstimates();
    EXPECT_EQ(Bytes(path), FreshBytes());
}

// The refusal of a save in a fees folder that is not the one read at the
// start gives that cause; in a folder the node made itself where something
// else stood at the start, the save goes ahead.
TEST_F(EstimatesFileTest, SavesInAnotherFeesFolderTellTheCause)
{
    const stdfs::path fees{m_dir.Path() / "swapped"};
    const stdfs::path path{fees / "est.dat"};
    // The file is readable, so the refusal below can come from the exchanged folder alone.
    WriteBytes(path, FreshBytes());
    LogCapture capture;
    {
        CBlockPolicyEstimator est{path, false};
        // The old folder keeps existing under another name while a new, empty one takes the path
        // the estimator knows. The path is unchanged; just the folder behind it differs.
        stdfs::rename(fees, m_dir.Path() / "swapped.moved");
        stdfs::create_directory(fees);
        est.FlushFeeEstimates();
    }
    EXPECT_EQ(CountContaining(
                  capture, "Cannot write " + fs::PathToUtf8(path) + ": its folder '" + fs::PathToUtf8(fees) +
                               "' is no longer the one the node read its fee estimates from at the "
                               "start (another folder was put under its name while the node ran); "
                               "it is left as it is. Move it away, and the node saves there again."),
              1u);
    EXPECT_FALSE(stdfs::exists(path));

    // A file stood at the folder's name at the start: the folder the save
    // makes is the node's own.
    const stdfs::path made{m_dir.Path() / "was_a_file"};
    WriteBytes(made, "not a folder");
    capture.Clear();
    {
        CBlockPolicyEstimator est{made / "est.dat", false};
        // Moved away, not removed: its number is not given to the folder.
        stdfs::rename(made, m_dir.Path() / "was_a_file.moved");
        // With the file out of the way the save can create the folder itself, and a folder it made
        // is not taken for an exchanged one.
        est.FlushFeeEstimates();
    }
    EXPECT_EQ(CountContaining(capture, "Cannot write"), 0u);
    EXPECT_EQ(Bytes(made / "est.dat"), FreshBytes());
}

// Two estimators go through the same chain, and just the way they are saved differs, so a
// difference between the files comes from the failures that FlushAll records.
TEST_F(EstimatesFileTest, FlushAllRecordsTheStillTrackedAsFailures)
{
    const stdfs::path a = File("a.dat");
    const stdfs::path b = File("b.dat");
    CBlockPolicyEstimator ea{a, false};
    CBlockPolicyEstimator eb{b, false};
    for (CBlockPolicyEstimator* est : {&ea, &eb}) {
        ChainSim sim{*est};
        // A delay of 30 blocks is longer than the 20 blocks run, so nothing confirms and the
        // transactions are still tracked at the end.
        sim.Run({{40000, 30, 2}}, 20);
    }
    ea.FlushFeeEstimates();
    eb.FlushAll();
    EXPECT_NE(Bytes(a), Bytes(b));
    // After FlushAll nothing is tracked any more: flushing again is the same.
    const std::string after = Bytes(b);
    eb.FlushAll();
    EXPECT_EQ(Bytes(b), after);
    // The failures are in the written statistics.
    CBlockPolicyEstimator loaded{b, false};
    EstimationResult result;
    loaded.estimateHorizonFee(1, 0.5, EstimateHorizon::SHORT, &result);
    // Two transactions entered at each of the heights 1 to 20. At height 20 those from 1 to 19
    // have waited at least one block and count as failures for target 1: 2 * 19 = 38. The last two
    // have waited none and add nothing.
    EXPECT_EQ(result.failRange.leftUnconfirmed, 2.0 * 19);
}

namespace {

// Gives each test its own data directory on regtest, with the old and new file paths derived from
// it. No estimates file exists until a test writes one.
class MigrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Regtest);
        m_args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        // Has to be set before GetNetworkDataDir is asked, or m_net would not lie inside the
        // temporary directory.
        m_args.ForceSetOption("-datadir", fs::PathToUtf8(m_dir.Path()));
        m_net = m_args.GetNetworkDataDir();
        stdfs::create_directories(m_net);
    }
    // The old place is directly in the network's directory, the new one in its fees folder, which
    // SetUp does not create.
    stdfs::path Legacy() const { return m_net / "fee_estimates.dat"; }
    stdfs::path Target() const { return m_net / "fees" / "block_policy_estimates.dat"; }

    TempLogDir m_dir;
    ArgsManager m_args;
    stdfs::path m_net;
};

} // namespace

TEST_F(MigrationTest, Paths)
{
    EXPECT_EQ(BlockPolicyEstimatesFilePath(m_args), Target());
    EXPECT_EQ(MempoolEstimatorFilePath(m_args), m_net / "fees" / "mempool_policy_estimator.dat");
}

TEST_F(MigrationTest, LegacyFileIsMovedOnce)
{
    const std::string estimates{ValidHeaderFile()};
    WriteBytes(Legacy(), estimates);
    LogCapture capture;
    MaybeMigrateLegacyFeeEstimates(m_args);
    EXPECT_EQ(CountContaining(capture, "Migrated fee estimates from " + fs::PathToUtf8(Legacy()) + " to " +
                                           fs::PathToUtf8(Target()) + "."),
              1u);
    EXPECT_FALSE(stdfs::exists(Legacy()));
    EXPECT_EQ(Bytes(Target()), estimates);
    capture.Clear();
    // The second call finds no file at the old place: it logs nothing and leaves the moved file
    // alone.
    MaybeMigrateLegacyFeeEstimates(m_args);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(Bytes(Target()), estimates);
}

TEST_F(MigrationTest, LegacyFileIsMovedOnlyWhenItsHeaderReads)
{
    const std::string estimates{ValidHeaderFile()};
    // The four header numbers in file order, 16 bytes. Put before estimates.substr(16), they
    // replace the header and keep the rest of a valid file, so a case differs from a good file in
    // the header alone.
    const auto header = [](uint32_t version, uint32_t best, uint32_t first, uint32_t history_best) {
        std::string out;
        for (uint32_t v : {version, best, first, history_best})
            PutU32(out, v);
        return out;
    };
    const std::string legacy{fs::PathToUtf8(Legacy())};
    const std::string target{fs::PathToUtf8(Target())};
    const std::string not_moved{"Legacy fee estimates file " + legacy + " is not moved to " + target +
                                " and is left where it is: "};
    const std::string beside{"Legacy fee estimates file " + legacy + " is left where it is, as " + target +
                             " exists; remove it if it is no longer needed."};
    // What is put at the old path. For LINK the bytes go to a file elsewhere that the link leads
    // to.
    enum class Entry { FILE, FOLDER, LINK };
    // Each row gives the starting state, the log line expected and whether the file moves. For the
    // text file, the letters "user" are 75 73 65 72, read low byte first as 0x72657375, which is
    // the version 1919251317 in the message. The 15-byte file is one byte short of a header, and a
    // history that ends at 11 breaks the block range because the best height is 10.
    const struct
    {
        const char* name;
        Entry entry;
        std::string bytes;
        const char* at_target; // a file's bytes, "->" for a link that leads nowhere; null: nothing there
        std::string line;
        bool moved;
    } cases[] = {
        {"an estimates file", Entry::FILE, estimates, nullptr,
         "Migrated fee estimates from " + legacy + " to " + target + ".", true},
        // The new file is kept, and so is the legacy one: nothing is removed.
        {"beside a new file", Entry::FILE, estimates, "current", beside, false},
        {"beside a link at the new name", Entry::FILE, estimates, "->", beside, false},
        {"a file of other text", Entry::FILE, "user's notes, not estimates", nullptr,
         not_moved + "its format version 1919251317 is not 309900, the one this node reads.", false},
        {"too short", Entry::FILE, estimates.substr(0, 15), nullptr,
         not_moved + "it is too short for a fee estimates file.", false},
        {"empty", Entry::FILE, "", nullptr, not_moved + "it is too short for a fee estimates file.", false},
        {"an older version", Entry::FILE, header(149900, 10, 0, 0) + estimates.substr(16), nullptr,
         not_moved + "its format version 149900 is not 309900, the one this node reads.", false},
        {"a newer version", Entry::FILE, header(309901, 10, 0, 0) + estimates.substr(16), nullptr,
         not_moved + "its format version 309901 is not 309900, the one this node reads.", false},
        {"a block range past the best height", Entry::FILE, header(309900, 10, 0, 11) + estimates.substr(16),
         nullptr, not_moved + "its block range is invalid.", false},
        {"a folder", Entry::FOLDER, "", nullptr, not_moved + "it is not a file.", false},
        {"a link to an estimates file", Entry::LINK, estimates, nullptr, not_moved + "it is not a file.",
         false},
    };
    for (const auto& c : cases) {
        // Clears what the case before left, such as a moved file or a link at the new name, which
        // would otherwise change the outcome of this one.
        stdfs::remove_all(m_net);
        stdfs::create_directories(m_net);
        const stdfs::path elsewhere{m_dir.Path() / "elsewhere.dat"};
        if (c.entry == Entry::FILE) WriteBytes(Legacy(), c.bytes);
        // WriteBytes makes the parent folders, so this turns the old path into a folder with one
        // file in it.
        if (c.entry == Entry::FOLDER) WriteBytes(Legacy() / "inside", "user's");
        if (c.entry == Entry::LINK) {
            WriteBytes(elsewhere, c.bytes);
            stdfs::create_symlink(elsewhere, Legacy());
        }
        if (c.at_target && std::string{c.at_target} == "->") {
            stdfs::create_directories(Target().parent_path());
            // The link's target does not exist. A check that follows links would see nothing at
            // the new name and let the move replace the link.
            stdfs::create_symlink(m_dir.Path() / "nowhere", Target());
        } else if (c.at_target) {
            WriteBytes(Target(), c.at_target);
        }
        LogCapture capture;
        MaybeMigrateLegacyFeeEstimates(m_args);
        EXPECT_EQ(CountContaining(capture, c.line), 1u) << c.name;
        if (c.moved) {
            // Looked up without following links, so a leftover link with a missing target would be
            // noticed too.
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Legacy()))) << c.name;
            EXPECT_EQ(Bytes(Target()), c.bytes) << c.name;
            continue;
        }
        // Left as it was, and nothing put at the new name.
        if (c.entry == Entry::FILE) {
            EXPECT_EQ(Bytes(Legacy()), c.bytes) << c.name;
        } else if (c.entry == Entry::FOLDER) {
            EXPECT_EQ(Bytes(Legacy() / "inside"), "user's") << c.name;
        } else {
            EXPECT_TRUE(stdfs::is_symlink(Legacy())) << c.name;
            // The file behind the link must be neither moved nor changed, besides the link itself
            // staying in place.
            EXPECT_EQ(Bytes(elsewhere), c.bytes) << c.name;
        }
        if (!c.at_target) {
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Target()))) << c.name;
        } else if (std::string{c.at_target} == "->") {
            EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(Target()))) << c.name;
        } else {
            EXPECT_EQ(Bytes(Target()), c.at_target) << c.name;
        }
    }
}

TEST_F(MigrationTest, NothingToMigrate)
{
    LogCapture capture;
    MaybeMigrateLegacyFeeEstimates(m_args);
    EXPECT_TRUE(capture.Lines().empty());
    // Without an old file not even the fees folder is made.
    EXPECT_FALSE(stdfs::exists(m_net / "fees"));
}

TEST_F(MigrationTest, DirectoryThatCannotBeCreated)
{
    WriteBytes(Legacy(), ValidHeaderFile());
    // A plain file takes the folder's name, so creating the folder fails and the old file has to
    // stay where it is.
    WriteBytes(m_net / "fees", "a file in the way");
    LogCapture capture;
    MaybeMigrateLegacyFeeEstimates(m_args);
    EXPECT_EQ(CountContaining(capture, "Failed to create block policy fee estimates directory " +
                                           fs::PathToUtf8(m_net / "fees")),
              1u);
    // ValidHeaderFile builds the same bytes on every call, so it can be called again here for the
    // comparison.
    EXPECT_EQ(Bytes(Legacy()), ValidHeaderFile());
}

TEST_F(MigrationTest, MigratedFileIsLoadedLikeAnyOther)
{
    const stdfs::path sim_path = m_dir.Path() / "sim.dat";
    {
        CBlockPolicyEstimator est{sim_path, false};
        ChainSim sim{est};
        sim.Run({{40000, 1, 2}}, 60);
        est.FlushFeeEstimates();
    }
    WriteBytes(Legacy(), Bytes(sim_path));
    MaybeMigrateLegacyFeeEstimates(m_args);
    CBlockPolicyEstimator est{BlockPolicyEstimatesFilePath(m_args), false};
    // Half of target 4 is 2 blocks, which the one group with its delay of 1 meets, so its rate is
    // the answer. An estimator that had not loaded the file would return 0.
    EXPECT_EQ(est.estimateSmartFee(4, nullptr, false).GetFee(), 40000);
}

// Goes beyond the header checks: each damaged file here starts with a valid header, so the refusal
// depends on reading what follows it.
TEST_F(MigrationTest, LegacyFileIsMovedOnlyWhenItReadsWhole)
{
    const stdfs::path sim_path = m_dir.Path() / "sim.dat";
    {
        CBlockPolicyEstimator est{sim_path, false};
        ChainSim sim{est};
        sim.Run({{40000, 1, 2}}, 60);
        est.FlushFeeEstimates();
    }
    const std::string real{Bytes(sim_path)};
    // The damaged second half keeps the file's full length, so that case cannot be told by size
    // and has to fail in parsing.
    const size_t half{real.size() / 2};
    const std::string legacy{fs::PathToUtf8(Legacy())};
    const std::string not_moved{"Legacy fee estimates file " + legacy + " is not moved to " +
                                fs::PathToUtf8(Target()) + " and is left where it is: "};
    const std::string way_out{". It can be removed if it is not wanted."};
    const struct
    {
        const char* name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"cut after its header", real.substr(0, 16), "it is too short for a fee estimates file"},
        {"cut in half", real.substr(0, half), "it is too short for a fee estimates file"},
        {"garbage in its back half", real.substr(0, half) + std::string(real.size() - half, '\xff'),
         "it does not read as fee estimates: "},
        {"bytes after the estimates", real + "more", "more bytes follow the estimates in it"},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(m_net);
        stdfs::create_directories(m_net);
        WriteBytes(Legacy(), c.bytes);
        LogCapture capture;
        MaybeMigrateLegacyFeeEstimates(m_args);
        // Reason and way out are counted apart, because after "does not read as fee estimates: " a
        // detail follows that the case does not spell out.
        EXPECT_EQ(CountContaining(capture, not_moved + c.reason), 1u) << c.name;
        EXPECT_EQ(CountContaining(capture, way_out), 1u) << c.name;
        // Together with the checks on both paths this shows that the move was not made, in
        // contrast to one that was made and then undone or logged wrongly.
        EXPECT_EQ(CountContaining(capture, "Migrated fee estimates"), 0u) << c.name;
        EXPECT_EQ(Bytes(Legacy()), c.bytes) << c.name;
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Target()))) << c.name;
    }
    // A FIFO at the old name is neither waited on nor moved.
    stdfs::remove_all(m_net);
    stdfs::create_directories(m_net);
    // Opening a pipe for reading normally blocks until a writer comes, and none ever does here.
    // The type therefore has to be checked without such an open, or the test would not end.
    ASSERT_EQ(::mkfifo(fs::PathToUtf8(Legacy()).c_str(), 0600), 0);
    LogCapture capture;
    MaybeMigrateLegacyFeeEstimates(m_args);
    EXPECT_EQ(CountContaining(capture, not_moved + "it is not a file" + way_out), 1u);
    EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(Legacy())));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Target())));
}
