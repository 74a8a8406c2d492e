#include <common/startup/system.h>

#include <common/script/quoted_input.h>
#include <compat/system.h>
#include <util/logging/logging.h>
#include <util/time/uptime.h>

#include <algorithm>

namespace {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void SetupUtf8Console() {}

bool StartWindowsSockets() { return true; }

int UsableCoreCount()
{
    return std::max(compat::AffinityProcessorCount(), 1);
}

std::optional<size_t> QueryTotalPhysicalMemory()
{
    static const std::optional<size_t> total{compat::PhysicalMemoryBytes()};
    return total;
}

std::chrono::steady_clock::duration ProcessUptime()
{
    return std::chrono::steady_clock::now() - ProcessStartTime;
}

void runCommand(const std::string& command)
{
    if (command.empty()) return;
    const int status{compat::RunShellCommand(command)};
    // A command line may hold a secret (a password given to a script), so a
    // failure names it as errors name free text.
    if (status != 0)
        LogAtWarning("runCommand error: system(%s) returned %d", QuoteInput(command, InputQuotes::Bare),
                     status);
}

std::string PercentEncode(std::string_view text)
{
    static constexpr char HEX[]{"0123456789ABCDEF"};
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte{static_cast<unsigned char>(c)};
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0f];
        }
    }
    return out;
}

std::string PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high{HexDigitValue(text[i + 1])};
            const int low{HexDigitValue(text[i + 2])};
            if (high >= 0 && low >= 0) {
                out += static_cast<char>((high << 4) | low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}
