#include <common/script/descriptor_checksum.h>

#include <common/script/quoted_input.h>
#include <util/format/tinyformat.h>
#include <util/strings/descriptor_checksum.h>
#include <util/strings/string.h>

#include <array>
#include <span>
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

//! Two steps: the state times x^2 plus `first` x plus `second`.
uint64_t PairStep(uint64_t state, uint64_t first, uint64_t second)
{
    return ((state & 0x3fffffff) << 10) ^ (first << 5) ^ second ^ PAIR_REDUCTION[state >> 30];
}

//! The state after the symbols, two at a time and a last one alone.
uint64_t FeedSymbols(uint64_t state, std::span<const uint64_t> symbols)
{
    size_t i = 0;
    for (; i + 2 <= symbols.size(); i += 2)
        state = PairStep(state, symbols[i], symbols[i + 1]);
    if (i < symbols.size()) state = DescriptorChecksumStep(state, static_cast<int>(symbols[i]));
    return state;
}

} // namespace

uint64_t PolyMod(uint64_t state, int value) { return DescriptorChecksumStep(state, value); }

std::string ChecksumOfText(std::span<const char> text)
{
    const auto& positions = InputPositions();
    const auto position{[&](char ch) { return positions[static_cast<unsigned char>(ch)]; }};
    uint64_t state = 1;
    // Three characters give four symbols, their three low parts and their
    // groups together: two paired steps with no state carried between
    // characters.
    const size_t whole = text.size() / 3 * 3;
    for (size_t i = 0; i < whole; i += 3) {
        const int a = position(text[i]), b = position(text[i + 1]), c = position(text[i + 2]);
        if ((a | b | c) < 0) return {};
        state = PairStep(state, static_cast<uint64_t>(a & 31), static_cast<uint64_t>(b & 31));
        // Three groups of 0..2 fit one 5-bit symbol (at most 26).
        state = PairStep(state, static_cast<uint64_t>(c & 31),
                         static_cast<uint64_t>((a >> 5) * 9 + (b >> 5) * 3 + (c >> 5)));
    }
    // The last one or two characters with their groups, then eight zeros.
    std::array<uint64_t, 11> tail{};
    size_t count = 0;
    uint64_t group = 0;
    for (size_t i = whole; i < text.size(); ++i) {
        const int pos = position(text[i]);
        if (pos < 0) return {};
        tail[count++] = static_cast<uint64_t>(pos & 31);
        group = group * 3 + static_cast<uint64_t>(pos >> 5);
    }
    if (count > 0) tail[count++] = group;
    count += 8;
    state = FeedSymbols(state, std::span{tail.data(), count}) ^ 1;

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
            // Eight characters long here, so quoted as written.
            error = tinyformat::FormatToString("Provided checksum %s does not match computed checksum '%s'",
                                               QuoteInput(pieces[1]), computed);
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
