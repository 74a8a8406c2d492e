// The estimates file of the block-confirmation fee estimator: its byte
// format, its load at construction and its writing.
#include <node/fees/block_policy_estimator.h>

#include <compat/files.h>
#include <node/fees/double_format.h>
#include <node/fees/estimator_files.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/own_file.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ios>
#include <optional>
#include <stdexcept>
#include <system_error>

// Moves the estimator's heights, buckets and three horizons to and from disk. Loading opens the
// file without following a link, checks its age, then goes through Read to ReadEstimates, which
// parses into locals and replaces the members at the end. Saving hands Write as a callback to
// ReplaceEstimatorFile, which installs the new file once it is complete. Write and ReadEstimates
// take the estimator's lock themselves, so their callers here do not hold it. Both keep one field
// order: version, best height, history range, buckets, then the medium, short and long horizons.
std::chrono::hours CBlockPolicyEstimator::estimatesFileAge() const
{
    std::error_code error;
    const auto written = fs::last_write_time(m_estimates_file, error);
    if (error) return std::chrono::hours{0};
    // The cast drops the part hour: a file 60 hours 59 minutes old counts as 60 and still passes
    // the "> 60" test of the load. A write time in the future gives zero or less and passes too.
    return std::chrono::duration_cast<std::chrono::hours>(fs::file_time_type::clock::now() - written);
}

void CBlockPolicyEstimator::LoadEstimatesFile(bool read_stale_estimates, const FeesFolderToRead* given)
{
    const std::string path_text = fs::PathToUtf8(m_estimates_file);
    // Read from the fees folder opened once through the data folder this
    // node locked, wherever it lies now, a link at its name not followed.
    const FeesFolderToRead opened{given ? FeesFolderToRead{} : OpenFeesFolderToRead(m_estimates_file)};
    // `opened` must live as long as `reached` is used, because that path may lead through the
    // descriptor the held folder keeps open.
    const FeesFolderToRead& folder{given ? *given : opened};
    const fs::path reached{EstimatorFileToRead(folder, m_estimates_file)};
    // The saves of this run replace only the file read here (or the one they
    // write later), in the folder it lies in now.
    compat::PinSavedFileReachedBy(path_text, fs::PathToUtf8(reached));
    // Ends the load only for a folder that is a link. A folder that could not be opened for
    // another reason, such as a missing one, goes on and is reported through the failed open of
    // the file.
    if (EstimatorFolderNotRead(m_estimates_file, folder)) return;
    // A save that ended before its install left its temporary beside the
    // file: the node's own estimates go, anything else stays.
    RemoveTemporariesOfSaves(reached, MAX_TEXT_FILE_READ_SIZE,
                             BeginsWithForm({LittleEndianBytes(BLOCK_POLICY_ESTIMATES_VERSION)}));
    bool not_regular{false};
    std::FILE* const opened_file{OpenEstimatorFileToRead(reached, not_regular)};
    // The file judged: an unreadable one is moved aside only while it is at the name.
    const std::optional<compat::FileIdentity> read{
        opened_file ? compat::IdentityOfDescriptor(::fileno(opened_file)) : std::nullopt};
    AutoFile est_file{opened_file};
    if (est_file.IsNull()) {
        // Taken before anything else runs, since the directory check and the logging below may
        // overwrite errno.
        const int error{errno};
        std::error_code folder_error;
        if (error == ELOOP) {
            LogEstimatorFileIsLink(m_estimates_file, reached);
        } else if (not_regular && fs::is_directory(m_estimates_file, folder_error)) {
            // A folder is named as before: no file, to be moved away.
            LogAtWarning("Failed to read fee estimates from %s. Continue anyway.%s", path_text,
                         NotAFileNote(m_estimates_file));
        } else if (not_regular) {
            LogAtWarning("Fee estimates file %s is %s, not a regular file, and is not read; "
                         "remove it, or put the node's file there. Continue anyway.",
                         path_text,
                         compat::NotRegularKindAt(fs::PathToUtf8(m_estimates_file))
                             .value_or("no longer a regular file"));
        } else if (error == ENOENT) {
            // Only informational, as a node that has not saved estimates yet has no file.
            LogAtInfo("%s is not found. Continue anyway.", path_text);
        } else {
            LogAtWarning("Fee estimates file %s cannot be read: %s. Continue anyway.", path_text,
                         SystemErrorText(error));
        }
        return;
    }
    const std::chrono::hours age{estimatesFileAge()};
    if (age > MAX_FEE_ESTIMATION_FILE_AGE && !read_stale_estimates) {
        LogAtWarning(
            "Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving "
            "stale estimates.",
            path_text, static_cast<long long>(age.count()), static_cast<long long>(MAX_FEE_ESTIMATION_FILE_AGE.count()));
        return;
    }
    if (!Read(est_file)) {
        LogAtWarning("Failed to read fee estimates from %s. Continue anyway.%s", path_text,
                     NotAFileNote(m_estimates_file));
        // Kept under a free name: the save of this run would replace it.
        est_file.Close();
        KeepUnreadableEstimatorFile(m_estimates_file, reached, "fee estimates", read);
    }
}

bool CBlockPolicyEstimator::Write(AutoFile& fileout) const
{
    try {
        // Held across all the fields, so that no block or transaction is counted between them and
        // the file shows one state.
        LockGuard lock{m_estimator_mutex};
        fileout << BLOCK_POLICY_ESTIMATES_VERSION;
        fileout << nBestSeenHeight;
        // The current run's range replaces the loaded one once it is more
        // than half as long.
        if (currentSpan() > historicalSpan() / 2) {
            // With a loaded span of 200 blocks, a current span of 101 takes over (101 > 100),
            // while one of 100 keeps the loaded range.
            fileout << firstRecordedHeight << nBestSeenHeight;
        } else {
            fileout << historicalFirst << historicalBest;
        }
        fileout << WithFormatter<DoubleVectorFormatter>(buckets);
        m_medium_stats->WriteTo(fileout);
        m_short_stats->WriteTo(fileout);
        m_long_stats->WriteTo(fileout);
    } catch (const std::exception&) {
        LogAtWarning("Unable to write policy estimator data (non-fatal)");
        // ReplaceEstimatorFile takes false as a failed write and drops the new file, so the
        // previous estimates stay in place.
        return false;
    }
    return true;
}

bool CBlockPolicyEstimator::Read(AutoFile& filein)
{
    if (const std::optional<std::string> problem{ReadEstimates(filein)}) {
        LogAtWarning("Unable to read policy estimator data (non-fatal): %s", *problem);
        return false;
    }
    return true;
}

std::optional<std::string> CBlockPolicyEstimator::WholeFileProblem(AutoFile& filein)
{
    // A fresh estimator reads the file, so the check is the load's own; it
    // is dropped afterwards.
    CBlockPolicyEstimator probe{fs::path{}};
    // Calls ReadEstimates rather than Read, so that the reason comes back to the caller and is not
    // logged here. The stream must stand at the start of the file.
    if (std::optional<std::string> problem{probe.ReadEstimates(filein)}) {
        if (filein.feof()) return "it is too short for a fee estimates file";
        return "it does not read as fee estimates: " + *problem;
    }
    try {
        uint8_t extra;
        // This read is meant to fail: the end-of-file flag is set only by reading past the last
        // byte, so a byte that does arrive proves trailing data.
        filein >> extra;
    } catch (const std::ios_base::failure&) {
        if (filein.feof()) return std::nullopt;
        return "it cannot be read: " + SystemErrorText(errno);
    }
    return "more bytes follow the estimates in it";
}

std::optional<std::string> CBlockPolicyEstimator::ReadEstimates(AutoFile& filein)
{
    try {
        LockGuard lock{m_estimator_mutex};
        int32_t nVersionRequired;
        filein >> nVersionRequired;
        if (nVersionRequired > BLOCK_POLICY_ESTIMATES_VERSION) {
            throw std::runtime_error(
                tinyformat::FormatToString("File version (%d) too high to be read.", nVersionRequired));
        }
        if (nVersionRequired < BLOCK_POLICY_ESTIMATES_VERSION) {
            throw std::runtime_error(tinyformat::FormatToString(
                "File version (%d) incompatible: Too old to be read", nVersionRequired));
        }

        unsigned int nFileBestSeenHeight, nFileHistoricalFirst, nFileHistoricalBest;
        filein >> nFileBestSeenHeight >> nFileHistoricalFirst >> nFileHistoricalBest;
        // Requires first <= best <= best seen: with a best seen height of 900, the range 100 to
        // 800 is accepted and 100 to 950 is not.
        if (nFileHistoricalFirst > nFileHistoricalBest || nFileHistoricalBest > nFileBestSeenHeight) {
            throw std::runtime_error(
                "Corrupt estimates file. Historical block range for estimates is invalid");
        }
        std::vector<double> fileBuckets;
        filein >> WithFormatter<DoubleVectorFormatter>(fileBuckets);
        const size_t numBuckets = fileBuckets.size();
        if (numBuckets <= 1 || numBuckets > 1000) {
            throw std::runtime_error("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }

        std::unique_ptr<TxConfirmStats> fileMediumStats, fileShortStats, fileLongStats;
        // MakeHorizons builds over the member `buckets`, which still holds the old values here;
        // the file's bucket count reaches the horizons through the reads below.
        MakeHorizons(fileMediumStats, fileShortStats, fileLongStats);
        fileMediumStats->Read(filein, numBuckets);
        fileShortStats->Read(filein, numBuckets);
        fileLongStats->Read(filein, numBuckets);

        // Everything read: only now does the estimator change.
        buckets = std::move(fileBuckets);
        // Cleared first, or boundaries of the old buckets would stay beside the new ones. Buckets
        // of 1000 and 1050 give 1000 -> 0 and 1050 -> 1.
        bucketMap.clear();
        for (unsigned int i = 0; i < buckets.size(); i++)
            bucketMap[buckets[i]] = i;
        m_medium_stats = std::move(fileMediumStats);
        m_short_stats = std::move(fileShortStats);
        m_long_stats = std::move(fileLongStats);
        // firstRecordedHeight is not touched: it belongs to the current run, while the loaded
        // range goes into the historical pair.
        nBestSeenHeight = nFileBestSeenHeight;
        historicalFirst = nFileHistoricalFirst;
        historicalBest = nFileHistoricalBest;
    } catch (const std::exception& e) {
        return std::string{e.what()};
    }
    return std::nullopt;
}

void CBlockPolicyEstimator::FlushFeeEstimates()
{
    const std::string path_text = fs::PathToUtf8(m_estimates_file);
    const fs::path directory = m_estimates_file.parent_path();
    if (EstimatorSaveRefused(m_estimates_file)) return;
    // An empty parent means a bare file name, for which there is no folder to prepare.
    if (!directory.empty()) {
        std::error_code error;
        if (!EstimatorFolderReady(m_estimates_file, error)) {
            // False without an error means the folder is a link, which EstimatorFolderReady has
            // already logged.
            if (!error) return;
            LogAtWarning("Failed to create fee estimates directory %s: %s. Continue anyway.",
                         fs::PathToUtf8(directory), error.message());
            return;
        }
    }

    switch (ReplaceEstimatorFile(m_estimates_file, [this](AutoFile& file) { return Write(file); })) {
    case EstimatorFileWrite::OK:
        break;
    // These two refusals were logged with their cause inside ReplaceEstimatorFile, so nothing is
    // added here.
    case EstimatorFileWrite::NOT_LOCKED_FOLDER:
    case EstimatorFileWrite::NOT_OWN:
        return;
    case EstimatorFileWrite::CLOSE_FAILED:
        LogAtWarning("Failed to close fee estimates file %s: %s. Continuing anyway.", path_text,
                     SystemErrorText(errno));
        return;
    // errno still tells the cause, as ReplaceEstimatorFile restores it after its own cleanup.
    case EstimatorFileWrite::OPEN_FAILED:
    case EstimatorFileWrite::WRITE_FAILED:
    case EstimatorFileWrite::RENAME_FAILED:
        LogAtWarning("Failed to write fee estimates to %s: %s. Continue anyway.", path_text,
                     SystemErrorText(errno));
        return;
    case EstimatorFileWrite::NOT_A_FILE:
        LogAtWarning("Fee estimates are not written to %s, which is left as it is.%s", path_text,
                     NotAFileNote(m_estimates_file));
        return;
    }
    LogAtDebug(KzLog::ESTIMATEFEE, "Flushed fee estimates to %s.", path_text);
}

void CBlockPolicyEstimator::FlushAll()
{
    // Must come first: it counts the still-tracked transactions as failures, and after the write
    // those counts would be missing from the file.
    FlushUnconfirmed();
    FlushFeeEstimates();
}
