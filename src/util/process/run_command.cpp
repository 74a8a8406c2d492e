#include <util/process/run_command.h>

#include <util/format/tinyformat.h>
#include <util/process/subprocess.h>

#include <algorithm>
#include <stdexcept>

namespace {

//! The text before the first line feed, or the whole output.
std::string FirstLine(const subprocess::CapturedOutput& output)
{
    const auto begin{output.buf.begin()};
    const auto end{begin + static_cast<std::ptrdiff_t>(output.length)};
    return std::string{begin, std::find(begin, end, '\n')};
}

//! The arguments as the error message shows them: joined with single
//! spaces, unquoted.
std::string ShownCommand(const std::vector<std::string>& command_args)
{
    std::string shown;
    for (size_t i{0}; i < command_args.size(); ++i) {
        if (i > 0) shown += ' ';
        shown += command_args[i];
    }
    return shown;
}

} // namespace

UniValue RunCommandParseJSON(const std::vector<std::string>& command_args, const std::string& stdin_text)
{
    if (command_args.empty()) return UniValue{};

    subprocess::Popen child{command_args};
    // The input goes in while both outputs are read, so neither side can
    // wait on a full pipe of the other.
    const auto [out, err]{child.Communicate(stdin_text)};
    const int exit_code{child.WaitForExit()};

    if (exit_code != 0) {
        throw std::runtime_error(
            tinyformat::FormatToString("RunCommandParseJSON error: process(%s) returned %d: %s\n",
                                       ShownCommand(command_args), exit_code, FirstLine(err)));
    }
    const std::string line{FirstLine(out)};
    UniValue reply;
    if (!reply.parse_json(line)) throw std::runtime_error("Unable to parse JSON: " + line);
    return reply;
}
