#include <common/texts/rpc_sections.h>

#include <util/base/check.h>

#include <algorithm>
#include <utility>

void Sections::PushSection(Section s)
{
    m_max_pad = std::max(m_max_pad, s.m_left.size());
    m_sections.push_back(std::move(s));
}

std::string Sections::ToString() const
{
    std::string ret;
    const size_t pad = m_max_pad + 4;
    for (const Section& s : m_sections) {
        CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
        if (s.m_right.empty()) {
            ret += s.m_left;
            ret += '\n';
            continue;
        }
        std::string left = s.m_left;
        left.resize(pad, ' ');
        ret += left;

        // The search for a line end starts one past the start of the next
        // line, so a line that begins with a newline (an empty line) is
        // carried into the following one.
        size_t begin = 0;
        size_t nl = s.m_right.find('\n');
        while (true) {
            ret.append(s.m_right, begin, nl == std::string::npos ? std::string::npos : nl - begin);
            if (nl == std::string::npos) break;
            ret += '\n';
            ret.append(pad, ' ');
            begin = s.m_right.find_first_not_of(' ', nl + 1);
            if (begin == std::string::npos) break;
            nl = s.m_right.find('\n', begin + 1);
        }
        ret += '\n';
    }
    return ret;
}
