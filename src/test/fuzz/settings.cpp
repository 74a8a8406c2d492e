// The settings file: any content either reads into values or is refused
// with one message; values that read are written back (with the warning
// member) and read again to the same values.
#include <test/fuzz/util/fuzz.h>

#include <common/options/settings.h>
#include <compat/sysinfo.h>
#include <util/files/fs.h>
#include <util/json/univalue.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

// A folder of this process for the files of every run, removed at exit.
struct TempFolder
{
    std::filesystem::path path{std::filesystem::temp_directory_path() /
                               ("zarnock_fuzz_settings_" + std::to_string(compat::CurrentProcessId()))};
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

fs::path Folder()
{
    static const TempFolder folder;
    return fs::path{folder.path};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path file = Folder() / "settings.json";
    {
        std::ofstream out{file, std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::map<std::string, UniValue> values;
    std::vector<std::string> errors;
    if (!common::ReadSettingsJson(file, values, errors)) {
        FUZZ_CHECK(errors.size() == 1 && values.empty());
        return 0;
    }
    FUZZ_CHECK(errors.empty());
    FUZZ_CHECK(!values.contains("_warning_"));

    const fs::path copy = Folder() / "written.json";
    FUZZ_CHECK(common::WriteSettingsJson(copy, values, errors));
    std::map<std::string, UniValue> again;
    FUZZ_CHECK(common::ReadSettingsJson(copy, again, errors));
    FUZZ_CHECK(again.size() == values.size());
    for (const auto& [name, value] : values)
        FUZZ_CHECK(again.at(name).to_json() == value.to_json());
    return 0;
}
