#include <node/net/message_capture.h>

#include <common/options/args.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/common.h>
#include <node/kvstore/held_store.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <ios>
#include <map>
#include <memory>
#include <mutex>

MessageCaptureFn MessageCaptureHook{AppendCaptureRecord};

namespace {

/** One mutex per capture file, created on first use and kept: two threads
 *  may push to the same peer at once, and each record must stay whole. */
Mutex& FileMutex(const fs::path& path)
{
    static Mutex table_mutex;
    static std::map<fs::path, std::unique_ptr<Mutex>> table;
    LockGuard lock{table_mutex};
    auto& entry{table[path]};
    if (!entry) entry = std::make_unique<Mutex>();
    return *entry;
}

} // namespace

fs::path MessageCaptureDirectory(const ArgsManager& args)
{
    return args.GetNetworkDataDir() / "message_capture";
}

fs::path CaptureDirectoryName(const CAddress& address)
{
    std::string name{address.FormatAddressPort()};
    std::ranges::replace(name, ':', '_');
    return fs::path{name};
}

void AppendCaptureRecord(const CAddress& address, const std::string& msg_type,
                         std::span<const unsigned char> payload, bool is_incoming)
{
    const int64_t now_us{
        std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()).count()};
    // The files are made and appended to in the data directory this process
    // locked, wherever it lies now: another node's folder put under its name
    // (or a folder made again at the old name) gets none of them.
    const fs::path datadir{gArgs.GetNetworkDataDir()};
    const HeldFolderPlace place{datadir};
    const fs::path relative{MessageCaptureDirectory(gArgs).lexically_relative(datadir) /
                            CaptureDirectoryName(address)};
    const fs::path dir{place.Through() / relative};
    try {
        std::filesystem::create_directories(dir);
    } catch (const std::filesystem::filesystem_error& e) {
        // The text names the folder where it lies now, not the descriptor's path.
        throw std::ios_base::failure(place.Shown(e.what()));
    }
    const fs::path name{is_incoming ? "msgs_recv.dat" : "msgs_sent.dat"};
    const fs::path path{dir / name};
    const fs::path shown{place.CurrentPath() / relative / name};

    std::array<unsigned char, 24> head{};
    WriteLE64(head.data(), static_cast<uint64_t>(now_us));
    std::copy_n(msg_type.begin(), std::min<size_t>(msg_type.size(), 12), head.begin() + 8);
    WriteLE32(head.data() + 20, static_cast<uint32_t>(payload.size()));

    LockGuard lock{FileMutex(datadir / relative / name)};
    AutoFile file{fs::OpenFile(path, "ab")};
    file.write(std::as_bytes(std::span{head}));
    if (!payload.empty()) file.write(std::as_bytes(payload));
    if (file.Close() != 0) {
        throw std::ios_base::failure(tinyformat::FormatToString(
            "Error closing %s after write, file contents are likely incomplete", fs::PathToUtf8(shown)));
    }
}

void CaptureMessage(const CAddress& address, const std::string& msg_type,
                    std::span<const unsigned char> payload, bool is_incoming)
{
    try {
        MessageCaptureHook(address, msg_type, payload, is_incoming);
    } catch (const std::exception& e) {
        LogAtWarning("Message capture failed for a %s message: %s\n", msg_type, e.what());
    }
}
