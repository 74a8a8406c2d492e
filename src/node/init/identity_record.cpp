#include <node/init/identity_record.h>

#include <charconv>
#include <system_error>

namespace node {

std::optional<std::pair<compat::FileIdentity, std::string>> ParseIdentityRecord(const std::string& text,
                                                                                std::string_view head)
{
    const size_t line_end{text.find('\n')};
    if (line_end == std::string::npos || !text.starts_with(head)) return std::nullopt;
    const std::string_view rest{std::string_view{text}.substr(head.size(), line_end - head.size())};
    compat::FileIdentity identity;
    const char* const end{rest.data() + rest.size()};
    auto [after_device, device_error] = std::from_chars(rest.data(), end, identity.device);
    if (device_error != std::errc{} || after_device == end || *after_device != ':') return std::nullopt;
    auto [after_inode, inode_error] = std::from_chars(after_device + 1, end, identity.inode);
    if (inode_error != std::errc{} || after_inode == end || *after_inode != ' ') return std::nullopt;
    std::string path(after_inode + 1, end);
    if (path.empty()) return std::nullopt;
    return std::make_pair(identity, std::move(path));
}

} // namespace node
