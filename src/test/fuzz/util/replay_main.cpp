// The entry point of a fuzz target in the normal test build: it runs the
// target once on the empty input and once on every file named on the command
// line (a folder stands for the files in it, in name order), so the seed
// corpora are checked by the regular suite without libFuzzer.
#include <test/fuzz/util/fuzz.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool CollectInputs(const std::filesystem::path& arg, std::vector<std::filesystem::path>& out)
{
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        if (ec) return false;
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
        return true;
    }
    if (!std::filesystem::is_regular_file(arg, ec)) return false;
    out.push_back(arg);
    return true;
}

// A heap block of exactly the input's size, so a read past its end is caught
// by AddressSanitizer just as under libFuzzer.
void RunOne(const std::vector<char>& bytes)
{
    auto copy = std::make_unique<uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::copy(bytes.begin(), bytes.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!CollectInputs(argv[i], inputs)) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    RunOne({});
    for (const auto& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (file.bad()) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        RunOne(bytes);
    }
    std::printf("replay: %zu inputs\n", inputs.size());
    return 0;
}
