#include <common/blockfilter/golomb_coded_filter.h>

#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/siphash.h>
#include <util/base/check.h>

#include <algorithm>
#include <ios>
#include <stdexcept>

namespace {

/** Appends bits, most significant first, to a byte vector; Flush pads the
 *  last partial byte with zero bits. */
class BitAppender
{
    std::vector<unsigned char>& m_out;
    uint8_t m_buffer{0};
    int m_used{0}; //!< high-order bits of m_buffer already filled

public:
    explicit BitAppender(std::vector<unsigned char>& out) : m_out{out} {}

    /** Appends the low nbits (0 to 64) of data. */
    void Write(uint64_t data, int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        while (nbits > 0) {
            const int bits = std::min(8 - m_used, nbits);
            // The next `bits` bits of data, taken from the top of what is left.
            const uint64_t chunk = (data >> (nbits - bits)) & ((uint64_t{1} << bits) - 1);
            m_buffer |= static_cast<uint8_t>(chunk << (8 - m_used - bits));
            m_used += bits;
            nbits -= bits;
            if (m_used == 8) Flush();
        }
    }

    void Flush()
    {
        if (m_used == 0) return;
        m_out.push_back(m_buffer);
        m_buffer = 0;
        m_used = 0;
    }
};

void WriteGolombRice(BitAppender& bits, uint64_t delta, uint8_t p)
{
    if (p > 64) throw std::out_of_range("nbits must be between 0 and 64");
    uint64_t q = p == 64 ? 0 : delta >> p;
    while (q > 0) {
        const int run = static_cast<int>(std::min<uint64_t>(q, 64));
        bits.Write(~uint64_t{0}, run);
        q -= run;
    }
    bits.Write(0, 1);
    bits.Write(delta, p);
}

} // namespace

GolombCodedFilter::GolombCodedFilter(const Params& params) : m_params{params}, m_encoded{0x00} {}

GolombCodedFilter::GolombCodedFilter(const Params& params, std::vector<unsigned char> encoded_filter,
                                     bool skip_decode_check)
    : m_params{params}, m_encoded{std::move(encoded_filter)}
{
    SpanReader stream{std::span<const unsigned char>{m_encoded}};
    // The range-checked read bounds N far below 2^32.
    m_N = static_cast<uint32_t>(ReadCompactSize(stream));
    m_F = uint64_t{m_N} * m_params.M;
    if (skip_decode_check) return;

    BitReader bits{stream};
    for (uint32_t i = 0; i < m_N; ++i)
        (void)ReadGolombRice(bits, m_params.P);
    // Only the zero padding of the last byte read may remain.
    if (!stream.empty()) throw std::ios_base::failure("encoded_filter contains excess data");
}

GolombCodedFilter::GolombCodedFilter(const Params& params, const FilterElementSet& elements)
    : m_params{params}
{
    if (elements.size() > 0xffffffff) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(elements.size());
    m_F = uint64_t{m_N} * m_params.M;

    ByteVectorWriter out{m_encoded, 0};
    PutCompactSize(out, m_N);
    if (m_N == 0) return;

    BitAppender bits{m_encoded};
    uint64_t last = 0;
    for (const uint64_t value : HashAndSortElements(elements)) {
        WriteGolombRice(bits, value - last, m_params.P);
        last = value;
    }
    bits.Flush();
}

uint64_t GolombCodedFilter::MapToRange(std::span<const unsigned char> element) const
{
    const uint64_t hash = SipHasher(m_params.k0, m_params.k1).Append(element).Digest();
    // Multiply-and-take-high maps a uniform 64-bit hash uniformly onto
    // [0, F) without a division.
    __extension__ using Uint128 = unsigned __int128;
    return static_cast<uint64_t>((Uint128{hash} * Uint128{m_F}) >> 64);
}

std::vector<uint64_t> GolombCodedFilter::HashAndSortElements(const FilterElementSet& elements) const
{
    std::vector<uint64_t> values;
    values.reserve(elements.size());
    for (const FilterElement& element : elements)
        values.push_back(MapToRange(element));
    std::sort(values.begin(), values.end());
    return values;
}

bool GolombCodedFilter::MatchSorted(std::span<const uint64_t> queries) const
{
    SpanReader stream{std::span<const unsigned char>{m_encoded}};
    const uint64_t n = ReadCompactSize(stream);
    Assert(n == m_N);

    BitReader bits{stream};
    uint64_t value = 0;
    size_t i = 0;
    for (uint32_t k = 0; k < m_N; ++k) {
        value += ReadGolombRice(bits, m_params.P);
        // Skip the queries below this value; stop at the first one at or above.
        while (true) {
            if (i == queries.size()) return false;
            if (queries[i] == value) return true;
            if (queries[i] > value) break;
            ++i;
        }
    }
    return false;
}

bool GolombCodedFilter::MatchOne(std::span<const unsigned char> element) const
{
    const uint64_t query = MapToRange(element);
    return MatchSorted(std::span{&query, 1});
}

bool GolombCodedFilter::MatchAny(const FilterElementSet& elements) const
{
    const std::vector<uint64_t> queries = HashAndSortElements(elements);
    return MatchSorted(queries);
}
