// Random numbers.
//
// One process-wide generator serves two grades of randomness:
//  - FillStrongRandomBytes for secrets (keys, salts, cookies, nonces): each
//    draw also mixes in the operating system's generator;
//  - FillRandomBytes and FastRandomContext for cheap unpredictable values
//    (hash-table salts, peer selection, randomised timers).
// The first draw of the process seeds the generator thoroughly (hardware
// seed, the operating system's generator, environment data and at least
// 100 ms of hash strengthening); ReseedPeriodically, run every minute by the
// scheduler, adds fresh entropy. No component reads the operating system's
// generator directly.
#ifndef ZARNOCK_UTIL_RANDOM_RANDOM_H
#define ZARNOCK_UTIL_RANDOM_RANDOM_H

#include <crypto/cipher/chacha20.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

//! Fills at most 32 bytes (assertion) from a fast draw. Thread-safe.
void FillRandomBytes(std::span<unsigned char> bytes) noexcept;

//! Fills at most 32 bytes (assertion) from a draw that also reads the
//! operating system's generator and the event accumulator. Thread-safe.
void FillStrongRandomBytes(std::span<unsigned char> bytes) noexcept;

//! Mixes fresh environment data, events and 10 ms of strengthening into the
//! pool. For the scheduler's periodic task.
void ReseedPeriodically() noexcept;

//! Mixes a 32-bit event value and the time stamp counter into the event
//! accumulator, which reaches the pool with the next slow or periodic draw.
void RecordRandomEvent(uint32_t event_info) noexcept;

//! The first draw at start-up (carrying the start-up seeding), then logs
//! which hardware sources are in use.
void StartRandomGenerator();

//! Checks that the operating system's generator fills every byte position
//! and that the time stamp counter moves across a 1 ms sleep.
bool OsRandomSanityCheck();

//! Logs that randomness could not be read and aborts the process.
[[noreturn]] void RandFailure();

//! -ln(1 - x) for the top 53 bits of `uniform` as a fraction x in [0, 1):
//! an exponentially distributed value with mean 1, from 0 up to 53 ln 2.
double ExponentialFromUniform(uint64_t uniform) noexcept;

namespace random_internal {
//! OsRandomSanityCheck with the time stamp counter read through `counter`.
bool OsRandomSanityCheck(uint64_t (*counter)());
} // namespace random_internal

//! A fast generator owned by one user (not thread-safe): the ChaCha20
//! keystream under a key drawn once from the process generator, on first
//! use. A deterministic context keeps the all-zero key and never touches the
//! process generator (for tests and reproducible simulations).
class FastRandomContext
{
public:
    explicit FastRandomContext(bool deterministic = false) noexcept;
    FastRandomContext(const FastRandomContext&) = delete;
    FastRandomContext& operator=(const FastRandomContext&) = delete;

    //! Keys the stream from a 32-byte fast draw of the process generator.
    void SeedFromSystem() noexcept;

    //! The next keystream bytes.
    void FillBytes(std::span<unsigned char> output) noexcept;
    void FillBytes(std::span<std::byte> output) noexcept;

    //! The next 8 keystream bytes, little-endian; buffered bits are kept.
    uint64_t Next64() noexcept;

    //! A value below 2^bits, 1 <= bits <= 64. Bits not handed out are kept
    //! for the next call, so small draws do not cost 8 bytes each.
    uint64_t NextBits(int bits) noexcept;

    //! A uniform value in [0, range), range >= 1.
    uint64_t UniformBelow(uint64_t range) noexcept;

    //! An exponentially distributed duration with the given mean, rounded
    //! to the unit of `mean` (for randomised timers).
    template<typename Rep, typename Period>
    std::chrono::duration<Rep, Period> ExponentialDuration(std::chrono::duration<Rep, Period> mean) noexcept
    {
        const double scaled{static_cast<double>(mean.count()) * ExponentialFromUniform(Next64()) + 0.5};
        if constexpr (std::is_integral_v<Rep>) {
            // Saturate rather than overflow for very long means.
            if (scaled >= static_cast<double>(std::numeric_limits<Rep>::max())) {
                return std::chrono::duration<Rep, Period>{std::numeric_limits<Rep>::max()};
            }
        }
        return std::chrono::duration<Rep, Period>{static_cast<Rep>(scaled)};
    }

private:
    void MaybeSeed() noexcept
    {
        if (m_needs_seed) SeedFromSystem();
    }

    uint64_t m_bits{0};
    int m_bit_count{0};
    bool m_needs_seed;
    ChaCha20Stream m_stream;
};

#endif // ZARNOCK_UTIL_RANDOM_RANDOM_H
