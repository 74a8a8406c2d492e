/*
 * Fetches the kernel's mount table and turns such text into entries. Reading and parsing are
 * separate: ParseMountTable works on whatever text it is handed, and the caller joins the two.
 * Each line is split into fields, checked, and has its two paths unescaped; a line that fails a
 * step is dropped alone and the others still count.
 */
#include <compat/mounts.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace compat {

namespace {

//! The path field of a mount table's line: a space, a tab, a line break and
//! a backslash are written as a backslash and three octal digits. None for
//! an escape the kernel never writes.
std::optional<std::string> UnescapeMountPath(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i{0}; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        // Three characters must follow the backslash: in the field "\040" i is 0 and index 3 is
        // the last one, so it passes, while "\04" is refused.
        if (i + 3 >= field.size()) return std::nullopt;
        unsigned value{0};
        const auto parsed{std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8)};
        // The end check refuses digits that stop early, as in "\04x"; the range check refuses
        // "\777", which is 511 and fits no byte.
        if (parsed.ec != std::errc{} || parsed.ptr != field.data() + i + 4 || value > 0xff)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

//! The fields of a line split at single spaces.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const size_t end{std::min(line.find(' '), line.size())};
        fields.push_back(line.substr(0, end));
        // When no space is left, end is the line's size, and the min keeps the removal from
        // running past it.
        line.remove_prefix(std::min(end + 1, line.size()));
    }
    return fields;
}

std::optional<MountEntry> ParseMountLine(std::string_view line)
{
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    const std::vector<std::string_view> fields{Fields(line)};
    // Six fixed fields and the separator make seven; this also keeps the indexes used below in
    // range.
    if (fields.size() < 7) return std::nullopt;
    const std::string_view device{fields[2]};
    const size_t colon{device.find(':')};
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned major{0};
    unsigned minor{0};
    const auto major_end{std::from_chars(device.data(), device.data() + colon, major)};
    const auto minor_end{std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor)};
    if (major_end.ec != std::errc{} || major_end.ptr != device.data() + colon ||
        minor_end.ec != std::errc{} || minor_end.ptr != device.data() + device.size()) {
        return std::nullopt;
    }
    // The optional fields end at a lone "-", which a well-formed line has.
    bool separated{false};
    // Starts behind the six fixed fields, so a "-" among those is not taken for the separator.
    for (size_t i{6}; i < fields.size(); ++i)
        separated = separated || fields[i] == "-";
    if (!separated) return std::nullopt;
    std::optional<std::string> root{UnescapeMountPath(fields[3])};
    std::optional<std::string> mount_point{UnescapeMountPath(fields[4])};
    if (!root || !mount_point || !root->starts_with('/') || !mount_point->starts_with('/'))
        return std::nullopt;
    return MountEntry{static_cast<uint64_t>(makedev(major, minor)), std::move(*root),
                      std::move(*mount_point)};
}

} // namespace

std::vector<MountEntry> ParseMountTable(std::string_view text)
{
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        const size_t end{std::min(text.find('\n'), text.size())};
        if (std::optional<MountEntry> entry{ParseMountLine(text.substr(0, end))}) mounts.push_back(*entry);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return mounts;
}

std::optional<std::string> ReadMountTable()
{
    const int fd{::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t got{::read(fd, buffer, sizeof(buffer))};
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close may change errno, and the caller is promised the reason of the failed read.
            const int error{errno};
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

} // namespace compat
