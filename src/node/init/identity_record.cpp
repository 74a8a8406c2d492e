/*
 * Reads and writes the one-line folder records of lock files, and tests a path against a folder's
 * identity. Parsing steps through the line with from_chars, each number starting just after the
 * separator that ended the one before.
 */
#include <node/init/identity_record.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <unistd.h>

namespace node {

std::optional<std::pair<compat::FileIdentity, std::string>> ParseIdentityRecord(const std::string& text,
                                                                                std::string_view head)
{
    const size_t line_end{text.find('\n')};
    if (line_end == std::string::npos || !text.starts_with(head)) return std::nullopt;
    // The subtraction relies on `head` holding no newline; otherwise the line could end inside it.
    const std::string_view rest{std::string_view{text}.substr(head.size(), line_end - head.size())};
    compat::FileIdentity identity;
    const char* const end{rest.data() + rest.size()};
    auto [after_device, device_error] = std::from_chars(rest.data(), end, identity.device);
    if (device_error != std::errc{} || after_device == end || *after_device != ':') return std::nullopt;
    auto [after_inode, inode_error] = std::from_chars(after_device + 1, end, identity.inode);
    if (inode_error != std::errc{} || after_inode == end || *after_inode != ' ') return std::nullopt;
    // Takes everything up to the newline, so a path may itself contain spaces or colons.
    std::string path(after_inode + 1, end);
    if (path.empty()) return std::nullopt;
    return std::make_pair(identity, std::move(path));
}

bool WriteIdentityRecord(int fd, const std::string& text)
{
    for (size_t done{0}; done < text.size();) {
        // The explicit offset makes writing start at byte 0 wherever the descriptor's position is,
        // and lets a short write resume where it stopped.
        const ssize_t wrote{::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done))};
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return false;
    return ::fsync(fd) == 0;
}

bool PathLiesInFolder(const std::filesystem::path& path, const compat::FileIdentity& own)
{
    // The system's own bytes, which need not be UTF-8 text.
    for (std::filesystem::path up{path}; !up.empty(); up = up.parent_path()) {
        if (compat::IdentityOf(up.native()) == own) return true;
        // The parent of "/" is "/" again, so without this the loop would never end. A relative
        // path ends by becoming empty.
        if (!up.has_relative_path()) return false;
    }
    return false;
}

} // namespace node
