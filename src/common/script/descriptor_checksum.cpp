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

} // namespace

uint64_t PolyMod(uint64_t state, int value) { return DescriptorChecksumStep(state, value); }

std::string ChecksumOfText(std::span<const char> text)
{
    const auto& positions = InputPositions();
    uint64_t state = 1;
    int group = 0;
    int group_count = 0;
    for (const char ch : text) {
        const int pos = positions[static_cast<unsigned char>(ch)];
        if (pos < 0) return {};
        state = PolyMod(state, pos & 31);
        group = group * 3 + (pos >> 5);
        if (++group_count == 3) {
            // Three groups of 0..2 fit one 5-bit symbol (at most 26).
            state = PolyMod(state, group);
            group = 0;
            group_count = 0;
        }
    }
    if (group_count > 0) state = PolyMod(state, group);
    for (int i = 0; i < 8; ++i)
        state = PolyMod(state, 0);
    state ^= 1;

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
