#include <common/script/descriptor_checksum.h>

#include <util/format/tinyformat.h>
#include <util/strings/descriptor_checksum.h>
#include <util/strings/string.h>

#include <array>
#include <string_view>
#include <vector>

namespace {

// The 95 printable ASCII characters, arranged so that the characters most
// common in descriptors share group 0: a character's position modulo 32 is
// its symbol, the position divided by 32 its group.
constexpr std::string_view INPUT_CHARSET{"0123456789()[],'/*abcdefgh@:$%{}"
                                         "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
                                         "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "};
static_assert(INPUT_CHARSET.size() == 95);

constexpr std::string_view CHECKSUM_CHARSET{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};

// Position of each byte in the input set, or -1.
const std::array<int, 256>& InputPositions()
{
    static const std::array<int, 256> positions = [] {
        std::array<int, 256> table;
        table.fill(-1);
        for (size_t i = 0; i < INPUT_CHARSET.size(); ++i) {
            table[static_cast<unsigned char>(INPUT_CHARSET[i])] = static_cast<int>(i);
        }
        return table;
    }();
    return positions;
}

// Two steps at once. The step is linear, so two of them split into the part
// of the top two coefficients (ten bits, looked up) and a plain shift of the
// rest with both symbols: one lookup per pair halves the chain of dependent
// lookups that bounds the speed on long texts (raw scripts run to hundreds
// of characters).
constexpr std::array<uint64_t, 1024> MakePairReductionTable()
{
    std::array<uint64_t, 1024> table{};
    for (uint64_t top = 0; top < 1024; ++top) {
        table[top] = DescriptorChecksumStep(DescriptorChecksumStep(top << 30, 0), 0);
    }
    return table;
}

constexpr std::array<uint64_t, 1024> PAIR_REDUCTION = MakePairReductionTable();

/** Feeds symbols into the checksum state, two steps at a time. */
class SymbolSink
{
public:
    void Feed(int symbol)
    {
        if (!m_has_pending) {
            m_pending = static_cast<uint64_t>(symbol);
            m_has_pending = true;
            return;
        }
        m_state = ((m_state & 0x3fffffff) << 10) ^ (m_pending << 5) ^ static_cast<uint64_t>(symbol) ^
                  PAIR_REDUCTION[m_state >> 30];
        m_has_pending = false;
    }
    uint64_t Finish()
    {
        if (m_has_pending) m_state = DescriptorChecksumStep(m_state, static_cast<int>(m_pending));
        m_has_pending = false;
        return m_state;
    }

private:
    uint64_t m_state{1};
    uint64_t m_pending{0};
    bool m_has_pending{false};
};

} // namespace

uint64_t PolyMod(uint64_t state, int value) { return DescriptorChecksumStep(state, value); }

std::string ChecksumOfText(std::span<const char> text)
{
    const auto& positions = InputPositions();
    SymbolSink sink;
    int group = 0;
    int group_count = 0;
    for (const char ch : text) {
        const int pos = positions[static_cast<unsigned char>(ch)];
        if (pos < 0) return {};
        sink.Feed(pos & 31);
        group = group * 3 + (pos >> 5);
        if (++group_count == 3) {
            // Three groups of 0..2 fit one 5-bit symbol (at most 26).
            sink.Feed(group);
            group = 0;
            group_count = 0;
        }
    }
    if (group_count > 0) sink.Feed(group);
    for (int i = 0; i < 8; ++i)
        sink.Feed(0);
    uint64_t state = sink.Finish() ^ 1;

    std::string checksum(8, ' ');
    for (int j = 0; j < 8; ++j)
        checksum[j] = CHECKSUM_CHARSET[(state >> (5 * (7 - j))) & 31];
    return checksum;
}

std::string AppendChecksum(std::string text)
{
    // Appended in place: descriptor texts are written for every output of
    // a block's JSON, and a fresh concatenation would copy each twice.
    const std::string checksum = ChecksumOfText(text);
    text.reserve(text.size() + 1 + checksum.size());
    text += '#';
    text += checksum;
    return text;
}

bool VerifyChecksum(std::span<const char>& text, bool require_checksum, std::string& error,
                    std::string* out_checksum)
{
    const auto pieces = SplitText<std::span<const char>>(text, "#");
    if (pieces.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    if (pieces.size() == 1 && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    if (pieces.size() == 2 && pieces[1].size() != 8) {
        error =
            tinyformat::FormatToString("Expected 8 character checksum, not %u characters", pieces[1].size());
        return false;
    }
    const std::string computed = ChecksumOfText(pieces[0]);
    if (computed.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (pieces.size() == 2) {
        const std::string_view provided{pieces[1].data(), pieces[1].size()};
        if (provided != computed) {
            error = tinyformat::FormatToString("Provided checksum '%s' does not match computed checksum '%s'",
                                               provided, computed);
            return false;
        }
    }
    if (out_checksum) *out_checksum = computed;
    text = pieces[0];
    return true;
}

std::string ComputeDescriptorChecksum(const std::string& text)
{
    std::span<const char> span{text.data(), text.size()};
    std::string error;
    std::string checksum;
    if (!VerifyChecksum(span, /*require_checksum=*/false, error, &checksum)) return {};
    return checksum;
}
