/*
 * Runs a program through `subprocess::Popen` and turns its outcome into a JSON value or an
 * exception. The limits are translated for the child, Communicate exchanges the data, WaitForExit
 * gives the exit code, and only a zero code leads to parsing. Early stops arrive as StoppedError
 * and leave as std::runtime_error with a readable text.
 */
#include <util/process/run_command.h>

#include <util/format/tinyformat.h>
#include <util/process/subprocess.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

//! The text before the first line feed, or the whole output.
std::string FirstLine(const subprocess::CapturedOutput& output)
{
    const auto begin{output.buf.begin()};
    // `length`, not the buffer's size, bounds the text. Without a line feed std::find returns
    // `end`, so everything is kept.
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

//! The limit as the message shows it: whole seconds, or milliseconds below
//! one second.
std::string ShownDuration(std::chrono::milliseconds duration)
{
    // 60000 ms gives "60 seconds", while 1500 ms stays "1500 milliseconds" because a division
    // would lose the half second.
    if (duration >= std::chrono::seconds{1} && duration.count() % 1000 == 0) {
        return tinyformat::FormatToString("%d seconds", duration.count() / 1000);
    }
    return tinyformat::FormatToString("%d milliseconds", duration.count());
}

std::string StopMessage(const std::vector<std::string>& command_args, const CommandLimits& limits,
                        const subprocess::StoppedError& stopped)
{
    std::string what;
    switch (stopped.m_reason) {
    case subprocess::StopReason::DEADLINE:
        what = "did not finish within " + ShownDuration(limits.timeout);
        break;
    case subprocess::StopReason::INTERRUPTED:
        what = "stopped: the node is shutting down";
        break;
    case subprocess::StopReason::OUTPUT_LIMIT:
        // The reason does not say which stream overflowed, so it is read from the start of the
        // exception's text. That ties this test to the wording Popen::Communicate uses.
        what = tinyformat::FormatToString("wrote more than %u bytes to %s", limits.max_output_bytes,
                                          std::string_view{stopped.what()}.starts_with("standard output")
                                              ? "standard output"
                                              : "standard error");
        break;
    }
    return tinyformat::FormatToString("RunCommandParseJSON error: process(%s) %s", ShownCommand(command_args),
                                      what);
}

} // namespace

std::string WithoutControlCharacters(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 would be negative and fail the 0x20 test; the
        // cast keeps UTF-8 text intact.
        const auto byte{static_cast<unsigned char>(c)};
        if (byte >= 0x20 && byte != 0x7f) kept.push_back(c);
    }
    return kept;
}

UniValue RunCommandParseJSON(const std::vector<std::string>& command_args, const std::string& stdin_text,
                             const CommandLimits& limits)
{
    if (command_args.empty()) return UniValue{};
    // The timeout is always set here, so a value of 0 expires at once instead of meaning no limit.
    const subprocess::Limits bounds{.timeout = limits.timeout,
                                    .max_output_bytes = limits.max_output_bytes,
                                    .term_grace = limits.term_grace,
                                    .interrupt = limits.interrupt};
    // Tested before Popen is constructed, because its constructor already starts the program.
    if (limits.interrupt != nullptr && limits.interrupt->IsInterrupted()) {
        throw std::runtime_error(
            StopMessage(command_args, limits,
                        subprocess::StoppedError{subprocess::StopReason::INTERRUPTED, "interrupted"}));
    }

    subprocess::Popen child{command_args, bounds};
    std::pair<subprocess::CapturedOutput, subprocess::CapturedOutput> outputs;
    int exit_code{0};
    try {
        // The input goes in while both outputs are read, so neither side can
        // wait on a full pipe of the other.
        outputs = child.Communicate(stdin_text);
        // Communicate can return while the child still runs with its outputs closed, so the end
        // needs its own wait, under the same deadline.
        exit_code = child.WaitForExit();
    } catch (const subprocess::StoppedError& stopped) {
        throw std::runtime_error(StopMessage(command_args, limits, stopped));
    }
    const auto& [out, err]{outputs};

    // Checked before parsing, so a failed program's standard output is ignored even if it holds
    // valid JSON.
    if (exit_code != 0) {
        throw std::runtime_error(tinyformat::FormatToString(
            "RunCommandParseJSON error: process(%s) returned %d: %s\n", ShownCommand(command_args), exit_code,
            WithoutControlCharacters(FirstLine(err))));
    }
    const std::string line{FirstLine(out)};
    UniValue reply;
    if (!reply.parse_json(line)) throw std::runtime_error("Unable to parse JSON: " + line);
    return reply;
}
