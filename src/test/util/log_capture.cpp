#include <test/util/log_capture.h>

LogCapture::LogCapture(uint64_t debug_categories)
{
    SetLogHook(
        [this](const util::log::Entry& entry) {
            std::lock_guard lock{m_mutex};
            m_entries.push_back(entry);
        },
        debug_categories);
}

LogCapture::~LogCapture() { SetLogHook(nullptr); }

std::vector<util::log::Entry> LogCapture::Entries() const
{
    std::lock_guard lock{m_mutex};
    return m_entries;
}

std::vector<std::string> LogCapture::Messages() const
{
    std::vector<std::string> messages;
    for (const auto& entry : Entries()) messages.push_back(entry.message);
    return messages;
}
