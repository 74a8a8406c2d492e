// Access to the option registry's inner state for tests, and a command-line
// helper.
#ifndef ZARNOCK_TEST_UTIL_ARGS_TEST_UTIL_H
#define ZARNOCK_TEST_UTIL_ARGS_TEST_UTIL_H

#include <common/args.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class TestArgsManager : public ArgsManager
{
public:
    using ArgsManager::OptionInfo;
    using ArgsManager::m_args_lock;
    using ArgsManager::m_store;
    using ArgsManager::m_command_words;
    using ArgsManager::m_network_section;
    using ArgsManager::m_network_section_only;
    using ArgsManager::m_registered;
    using ArgsManager::m_command_options;
    using ArgsManager::m_any_command;
    using ArgsManager::config_section_records;
    using ArgsManager::m_config_path;

    //! Parses a command line given without the program name.
    bool Parse(const std::vector<std::string>& words, std::string& error)
    {
        std::vector<const char*> argv{"zarnockd"};
        for (const auto& word : words) argv.push_back(word.c_str());
        return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    }

    //! The command-line values as one JSON object of lists.
    std::string CommandLineJson()
    {
        std::lock_guard lock{m_args_lock};
        UniValue object{UniValue::JOBJ};
        for (const auto& [name, values] : m_store.command_line_values) {
            UniValue list{UniValue::JARR};
            for (const auto& v : values) list.append(v);
            object.append_pair(name, list);
        }
        return object.to_json();
    }
};

//! Writes `text` to `dir / name` (created or replaced, parents created) and
//! returns the file's path.
inline std::filesystem::path WriteTextFile(const std::filesystem::path& dir, const std::string& name,
                                           const std::string& text)
{
    const std::filesystem::path path{dir / name};
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

#endif // ZARNOCK_TEST_UTIL_ARGS_TEST_UTIL_H
