#include <consensus/pubkey/pubkey_tweak.h>

#include <util/base/check.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

/** The static context cannot multiply the generator, so one context is
 *  made for building the table below; every call takes it const, which the
 *  library allows from many threads at once. */
const secp256k1_context* GeneratorContext()
{
    static const secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return Assert(ctx);
}

bool IsZero(const unsigned char* bytes32)
{
    unsigned char any = 0;
    for (int i = 0; i < 32; ++i)
        any |= bytes32[i];
    return any == 0;
}

//! The group order, big-endian.
constexpr std::array<unsigned char, 32> GROUP_ORDER{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

bool BelowOrder(const unsigned char* bytes32)
{
    return std::memcmp(bytes32, GROUP_ORDER.data(), GROUP_ORDER.size()) < 0;
}

constexpr unsigned WINDOWS{32};
//! Signed digits of a window run from -(HALF - 1) to HALF.
constexpr int HALF{128};

/**
 * Multiples of the generator for a sum of a few table points: the tweak is
 * cut into 32 byte-wide windows, each taken as a signed digit d in
 * [-127, 128] with a carry into the next, so that tweak = sum of
 * d_j * 256^j (+ 256^32 for a last carry). The table holds d * 256^j * G
 * and its negation for d in [1, 128], and 256^32 * G. One multiplication
 * then costs one summation of at most 34 points by the library
 * (secp256k1_ec_pubkey_combine), about half of a generator multiplication
 * followed by a point addition.
 *
 * The sum's time and memory accesses depend on the tweak. The tweaks added
 * here are public: a public child derivation's hash of the parent's public
 * key and chain code, and a taproot tweak of a public key; no secret key
 * goes through this table.
 */
struct GeneratorTable
{
    std::array<std::array<secp256k1_pubkey, HALF>, WINDOWS> positive;
    std::array<std::array<secp256k1_pubkey, HALF>, WINDOWS> negative;
    secp256k1_pubkey top;

    GeneratorTable()
    {
        // The windows are independent: building one costs 127 point
        // additions, each with its own conversion to affine form (about
        // 10 ms for all on one core), and the first derivation waits for
        // it, so the windows are shared out among a few threads.
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_BUILD_THREADS);
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                workers.emplace_back([this, t, threads] { BuildWindows(t, threads); });
            } catch (const std::system_error&) {
                // No thread to be had: its windows are built here.
                BuildWindows(t, threads);
            }
        }
        BuildWindows(0, threads);
        for (std::thread& worker : workers)
            worker.join();
        // 256^32 * G: twice 128 * 256^31 * G.
        const secp256k1_pubkey* const twice[2] = {&positive[WINDOWS - 1][HALF - 1],
                                                  &positive[WINDOWS - 1][HALF - 1]};
        Assert(secp256k1_ec_pubkey_combine(secp256k1_context_static, &top, twice, 2));
    }

private:
    static constexpr unsigned MAX_BUILD_THREADS{8};

    //! The windows first, first + step, ... below WINDOWS.
    void BuildWindows(unsigned first, unsigned step)
    {
        for (unsigned j = first; j < WINDOWS; j += step)
            BuildWindow(j);
    }

    void BuildWindow(unsigned j)
    {
        // 256^j as a 32-byte big-endian scalar.
        std::array<unsigned char, 32> scalar{};
        scalar[31 - j] = 1;
        std::array<secp256k1_pubkey, HALF>& row = positive[j];
        Assert(secp256k1_ec_pubkey_create(GeneratorContext(), &row[0], scalar.data()));
        for (int d = 1; d < HALF; ++d) {
            const secp256k1_pubkey* const terms[2] = {&row[d - 1], &row[0]};
            // The multiples of a point of the group's prime order below
            // that order are never the point at infinity.
            Assert(secp256k1_ec_pubkey_combine(secp256k1_context_static, &row[d], terms, 2));
        }
        for (int d = 0; d < HALF; ++d) {
            negative[j][d] = row[d];
            Assert(secp256k1_ec_pubkey_negate(secp256k1_context_static, &negative[j][d]));
        }
    }
};

const GeneratorTable& Table()
{
    // Built once, on first use; 0.5 MB.
    static const std::unique_ptr<const GeneratorTable> table = std::make_unique<const GeneratorTable>();
    return *table;
}

/** A wallet derives a key and at once takes it as the internal key of a
 *  taproot output: checking that x-only key and tweaking it would each
 *  parse it again, a square root apiece. Header 0 marks the empty memo. */
struct DerivedPoint
{
    std::array<unsigned char, 33> bytes{};
    secp256k1_pubkey point;
};

thread_local DerivedPoint t_derived;

} // namespace

bool AddTweakTimesGenerator(secp256k1_pubkey& point, const unsigned char* tweak32)
{
    // A zero tweak is valid and adds nothing; one not below the order is
    // refused, as the library's tweak-add calls refuse it.
    if (IsZero(tweak32)) return true;
    if (!BelowOrder(tweak32)) return false;
    const GeneratorTable& table = Table();
    std::array<const secp256k1_pubkey*, WINDOWS + 2> terms;
    size_t count = 0;
    terms[count++] = &point;
    int carry = 0;
    for (unsigned j = 0; j < WINDOWS; ++j) {
        // Window j is the byte of weight 256^j, the (31 - j)th big-endian.
        int digit = tweak32[31 - j] + carry;
        carry = digit > HALF ? 1 : 0;
        digit -= carry * 256;
        if (digit > 0) terms[count++] = &table.positive[j][digit - 1];
        if (digit < 0) terms[count++] = &table.negative[j][-digit - 1];
    }
    if (carry != 0) terms[count++] = &table.top;
    // The sum is refused when it is the point at infinity.
    secp256k1_pubkey sum;
    if (!secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, terms.data(), count)) return false;
    point = sum;
    return true;
}

void RememberDerivedPoint(const unsigned char* compressed33, const secp256k1_pubkey& point)
{
    std::memcpy(t_derived.bytes.data(), compressed33, t_derived.bytes.size());
    t_derived.point = point;
}

bool RecallEvenPoint(const unsigned char* x32, secp256k1_pubkey& out)
{
    if (t_derived.bytes[0] == 0 || std::memcmp(t_derived.bytes.data() + 1, x32, 32) != 0) return false;
    out = t_derived.point;
    // Header 3: odd y; its negation has the same x and even y.
    if (t_derived.bytes[0] == 0x03) Assert(secp256k1_ec_pubkey_negate(secp256k1_context_static, &out));
    return true;
}
