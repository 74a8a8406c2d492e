// The legacy wallet file reader over outside bytes: every input is either
// read in full or refused with one of the reader's messages (or the file
// stream's end-of-file error), without reading outside the file's pages,
// looping or crashing.
#include <test/fuzz/util/fuzz.h>

#include <compat/sysinfo.h>
#include <wallet/migrate/reader.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

using namespace wallet;

namespace {

// A refusal must equal one of these texts in full, so rewording or adding a message in the reader
// means changing this set too. The LSN entry is a single string, as adjacent literals are joined.
const std::set<std::string> MESSAGES{
    "Meta page number mismatch",
    "Not a BDB file",
    "Unsupported BDB data file version number",
    "Bad page size",
    "Unexpected page type, should be 9 (BTree Metadata)",
    "Unexpected database flags, should only be 0x20 (subdatabases)",
    "Page number mismatch",
    "Bad btree level",
    "Data record position not in page",
    "Internal record position not in page",
    "Unknown record type in records page",
    "Unknown record type in internal page",
    "Last page number could not fit in file",
    "BDB builtin encryption is not supported",
    "LSNs are not reset, this database is not completely flushed. Please reopen then close the database with "
    "a "
    "version that has BDB support",
    "Unexpected outer database root page type",
    "Unexpected number of entries in outer database root page",
    "Subdatabase has an unexpected name",
    "Subdatabase page number has unexpected length",
    "Page number is greater than database last page",
    "Unexpected page size",
    "Subdatabase last page is greater than database last page",
    "BTree page has an unexpected level",
    "BTree Leaf page is not at level 1",
    "Records page has odd number of records",
    "Overflow record has an impossible length",
    "Bad overflow record page type",
    "Overflow record data is larger than stated size",
    "Unexpected page type",
    "BTree page referenced more than once",
};

// Owns the scratch folder that holds the input file. The process id in its name keeps fuzzers
// running side by side from overwriting each other's file.
struct Setup
{
    std::filesystem::path folder{std::filesystem::temp_directory_path() /
                                 ("zarnock_fuzz_legacy_file_" + std::to_string(compat::CurrentProcessId()))};
    Setup() { std::filesystem::create_directories(folder); }
    ~Setup()
    {
        // With an error code, a failed removal is reported in `ec` instead of thrown; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for later ones, so the folder is made once and removed at
    // normal exit, but stays behind after an abort.
    static Setup setup;
    const auto path = setup.folder / "wallet.dat";
    {
        // Truncation drops the previous input's bytes, so a shorter input has no old tail. The
        // enclosing block closes the stream, which flushes it, before the reader opens the file.
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    BerkeleyROData records;
    try {
        ReadBerkeleyFile(path, records);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        // The end-of-file error is matched by its beginning only, so its text may continue. An
        // exception not derived from std::runtime_error is not caught above and ends the run.
        FUZZ_CHECK(MESSAGES.contains(message) || message.starts_with("AutoFile::read: end of file"));
        return 0;
    }
    // A file read in full reads the same way again.
    BerkeleyROData again;
    // This call stands outside the try block, so a refusal on the second read escapes and counts
    // as a failure.
    ReadBerkeleyFile(path, again);
    FUZZ_CHECK(again == records);
    return 0;
}
