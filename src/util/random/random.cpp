/*
 * Entropy is gathered into a SHA-512 hasher, combined with a secret process-wide pool, and split
 * into output and the next pool. A draw enters through DrawProcessRandom, which picks the seeding
 * function for its level and hands the filled hasher to RNGState::Extract; if Extract reports that
 * no start-up seeding has happened yet, the draw is repeated with that seeding. Recorded events
 * collect in a separate accumulator under its own lock and join the pool with slow, periodic and
 * start-up seeding. FastRandomContext sits on top: it takes one key from the process generator and
 * then runs on its own ChaCha20 stream without touching the shared state.
 */
#include <util/random/random.h>

#include <compat/clock.h>
#include <compat/cpuid.h>
#include <compat/randomsource.h>
#include <compat/sysinfo.h>
#include <crypto/hash/sha256.h>
#include <crypto/hash/sha512.h>
#include <util/logging/logging.h>
#include <crypto/memory/cleanse.h>
#include <crypto/memory/lockedpool.h>
#include <util/base/version.h>
#include <util/threads/sync.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// ---- Processor sources --------------------------------------------------

//! Set once, while the process state is created, before any draw reads them.
bool g_has_rdrand{false};
// Stricter than the RdRand flag: it also requires a trial read to have succeeded, because a
// processor may announce the instruction without ever delivering.
bool g_has_rdseed{false};

uint64_t ReadTimestampCounter() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    // The instruction returns the counter in two 32-bit halves, so hi = 1 and lo = 5 give
    // 4294967301. Elsewhere the monotonic clock stands in.
    uint32_t lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t{hi} << 32) | lo;
#else
    return static_cast<uint64_t>(compat::MonotonicNanoseconds());
#endif
}

//! One RdRand 64-bit value; up to 10 attempts. On failure the zero that a
//! failing RdRand leaves.
uint64_t GetRdRand() noexcept
{
    uint64_t value{0};
#if defined(__x86_64__)
    for (int i = 0; i < 10; ++i) {
        unsigned char ok;
        // The carry flag reports success. Reading it with setc inside the same asm statement keeps
        // the compiler from placing a flag-changing instruction in between.
        __asm__ __volatile__("rdrand %0; setc %1" : "=r"(value), "=qm"(ok) : : "cc");
        if (ok) break;
    }
#endif
    return value;
}

//! RdSeed may report failure for a while when its entropy source is
//! drained, so attempts are repeated with a pause between them; but some
//! processors announce it and never succeed, so the attempts are bounded
//! and a source that runs out of them counts as absent.
constexpr int RDSEED_ATTEMPTS{1 << 14};

// True with a fresh value, or false with value set to 0 once the attempts run out. On targets
// other than x86-64 it fails at once, which keeps g_has_rdseed false there.
bool GetRdSeed(uint64_t& value) noexcept
{
#if defined(__x86_64__)
    for (int i = 0; i < RDSEED_ATTEMPTS; ++i) {
        unsigned char ok;
        __asm__ __volatile__("rdseed %0; setc %1" : "=r"(value), "=qm"(ok) : : "cc");
        if (ok) return true;
        __asm__ __volatile__("pause");
    }
#endif
    value = 0;
    return false;
}

void DetectHardwareRandom() noexcept
{
    // Leaf 0 gives the highest supported basic leaf in eax. It must be checked first, since the
    // answer for a leaf beyond it does not describe real features.
    uint32_t eax, ebx, ecx, edx;
    ReadCpuid(0, 0, eax, ebx, ecx, edx);
    const uint32_t max_leaf{eax};
    if (max_leaf >= 1) {
        ReadCpuid(1, 0, eax, ebx, ecx, edx);
        g_has_rdrand = (ecx >> 30) & 1;
    }
    if (max_leaf >= 7) {
        ReadCpuid(7, 0, eax, ebx, ecx, edx);
        uint64_t probe;
        // The && skips the trial read when the feature bit is clear, so the instruction is not
        // executed on a processor that lacks it.
        g_has_rdseed = ((ebx >> 18) & 1) && GetRdSeed(probe);
    }
}

// ---- Process state ----------------------------------------------------

class RNGState
{
public:
    //! Mixes the pool and the draw count into `hasher`, keeps half of the
    //! digest as the new pool and writes up to 32 bytes of the other half.
    //! Returns whether a start-up seeding has ever been mixed in.
    bool Extract(unsigned char* out, size_t num, CSHA512&& hasher, bool strong_seed) noexcept
    {
        assert(num <= 32);
        unsigned char digest[64];
        bool ret;
        {
            LockGuard lock{m_lock};
            // Sticky: once one caller has passed strong_seed, later calls return true whatever
            // they pass. Updating it under the same lock as the pool keeps the flag and the pool
            // in step.
            ret = (m_seeded_strong |= strong_seed);
            unsigned char count_le[8];
            for (int i = 0; i < 8; ++i)
                count_le[i] = static_cast<unsigned char>(m_draw_count >> (8 * i));
            // Pool and counter are read, and the new pool stored, under one lock, so two
            // concurrent draws cannot start from the same state even if their hashers hold
            // identical input.
            hasher.Append(m_pool, sizeof(m_pool)).Append(count_le, sizeof(count_le));
            ++m_draw_count;
            hasher.Digest(digest);
            // Bytes 32 to 63 become the pool and bytes 0 to 31 may go to the caller. The halves
            // must not overlap, or a caller would hold part of the next pool.
            std::memcpy(m_pool, digest + 32, 32);
        }
        if (num > 0) {
            assert(out != nullptr);
            std::memcpy(out, digest, num);
        }
        hasher.Restart();
        SecureWipe(digest, sizeof(digest));
        return ret;
    }

    //! Appends the event digest to `hasher`; the accumulator continues from it.
    void MixEvents(CSHA512& hasher) noexcept
    {
        unsigned char events[32];
        {
            LockGuard lock{m_event_lock};
            // The digest goes two ways: to the caller's hasher and back in as the first input of
            // the restarted accumulator. Earlier events therefore still influence later digests,
            // while the accumulator's input stays short.
            m_event_hash.Digest(events);
            m_event_hash.Restart();
            m_event_hash.Append(events, sizeof(events));
        }
        hasher.Append(events, sizeof(events));
        SecureWipe(events, sizeof(events));
    }

    // Appends 8 bytes: the event value, then the low half of the counter, both little-endian.
    // Event 0x01020304 starts with 04 03 02 01. Nothing is finalised here, which keeps recording
    // cheap for frequent callers.
    void AddEvent(uint32_t event_info) noexcept
    {
        unsigned char data[8];
        const uint32_t counter{static_cast<uint32_t>(ReadTimestampCounter())};
        for (int i = 0; i < 4; ++i) {
            data[i] = static_cast<unsigned char>(event_info >> (8 * i));
            data[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
        }
        LockGuard lock{m_event_lock};
        m_event_hash.Append(data, sizeof(data));
    }

private:
    // Guards the pool, the counter and the flag. It is not held together with m_event_lock:
    // MixEvents releases its lock before any Extract runs, so no lock order has to be kept.
    Mutex m_lock;
    unsigned char m_pool[32] GUARDED_BY(m_lock){};
    uint64_t m_draw_count GUARDED_BY(m_lock){0};
    bool m_seeded_strong GUARDED_BY(m_lock){false};
    Mutex m_event_lock;
    Sha256Hasher m_event_hash GUARDED_BY(m_event_lock);
};

//! The one state, in locked memory, wiped when the process exits.
class RNGStateHolder
{
public:
    RNGStateHolder()
    {
        void* memory{LockedPool::GlobalPool().Allocate(sizeof(RNGState))};
        // DrawProcessRandom and RecordRandomEvent are noexcept, so a failed allocation on the
        // first use through them terminates the process instead of reaching a handler.
        if (memory == nullptr) throw std::bad_alloc{};
        m_state = new (memory) RNGState{};
        DetectHardwareRandom();
    }
    ~RNGStateHolder()
    {
        // The order matters: the destructor needs intact members, the wipe then covers the whole
        // object, and the memory goes back to the pool last.
        m_state->~RNGState();
        SecureWipe(m_state, sizeof(RNGState));
        LockedPool::GlobalPool().Release(m_state);
    }
    RNGState& State() { return *m_state; }

private:
    RNGState* m_state;
};

// The function-local static is built on first use, with concurrent first callers waiting for it,
// so random draws also work from the initialisers of other static objects.
RNGState& GetGlobalRNGState()
{
    static RNGStateHolder holder;
    return holder.State();
}

// ---- Seed material ----------------------------------------------------

template<typename T> void AppendValue(CSHA512& hasher, const T& value)
{
    // Feeds the object's raw bytes in host order. The digest is not meant to be reproducible, so
    // layout differences do not matter. Pass plain values: a container would contribute its
    // internal pointers, not its contents.
    hasher.Append(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

// Hashes the address itself, not what it points to; address space randomisation is what makes it
// vary between runs.
void AppendPointer(CSHA512& hasher, const void* ptr) { AppendValue(hasher, reinterpret_cast<uint64_t>(ptr)); }

// Returns only with the buffer filled. A failure aborts the process, so callers have no error path
// and cannot carry on with weak bytes.
void GetOsRandomOrAbort(unsigned char* out, size_t len) noexcept
{
    if (!compat::GetOsRandom(out, len)) RandFailure();
}

void SeedFastSources(CSHA512& hasher) noexcept
{
    const unsigned char stack_marker{0};
    // The address of a local differs with the thread and call depth, which helps to separate
    // concurrent draws.
    AppendPointer(hasher, &stack_marker);
    if (g_has_rdrand) AppendValue(hasher, GetRdRand());
    AppendValue(hasher, ReadTimestampCounter());
}

void SeedHardwareSlow(CSHA512& hasher) noexcept
{
    if (g_has_rdseed) {
        uint64_t values[4];
        bool ok{true};
        // After the first failure the && stops further reads, so a drained source costs one run of
        // attempts rather than four. The partial set is wiped and the RdRand branch takes over.
        for (auto& v : values)
            ok = ok && GetRdSeed(v);
        if (ok) {
            for (const auto& v : values)
                AppendValue(hasher, v);
            SecureWipe(values, sizeof(values));
            return;
        }
        SecureWipe(values, sizeof(values));
    }
    if (g_has_rdrand) {
        for (int i = 0; i < 4; ++i) {
            uint64_t value{0};
            // Each of the four words folds 1024 reads by XOR, so 4096 reads are condensed into 32
            // bytes. This is much slower than the single read of a fast draw, and is done only for
            // start-up seeding.
            for (int j = 0; j < 1024; ++j)
                value ^= GetRdRand();
            AppendValue(hasher, value);
        }
    }
}

void SeedSlowSources(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedFastSources(hasher);
    unsigned char buffer[32];
    GetOsRandomOrAbort(buffer, sizeof(buffer));
    hasher.Append(buffer, sizeof(buffer));
    SecureWipe(buffer, sizeof(buffer));
    rng.MixEvents(hasher);
    // A second counter reading after the system call and the event lock also captures how long
    // those took.
    AppendValue(hasher, ReadTimestampCounter());
}

void HashDynamicEnvironment(CSHA512& hasher) noexcept
{
    AppendValue(hasher, compat::FileTimeNow());
    AppendValue(hasher, static_cast<int64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    AppendValue(hasher, static_cast<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    AppendValue(hasher,
                static_cast<int64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    // Only the addresses count: that of the local pointer on the stack and that of the heap block.
    // A failed allocation does no harm, since a null address is hashed and free accepts null.
    void* addr{std::malloc(4097)};
    AppendPointer(hasher, &addr);
    AppendPointer(hasher, addr);
    std::free(addr);
}

// The registers are hashed and also left in the reference parameters, because HashCpuid decides
// from them whether to go on.
void AppendCpuid(CSHA512& hasher, uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx,
                 uint32_t& ecx, uint32_t& edx)
{
    ReadCpuid(leaf, subleaf, eax, ebx, ecx, edx);
    for (const uint32_t v : {leaf, subleaf, eax, ebx, ecx, edx})
        AppendValue(hasher, v);
}

void HashCpuid(CSHA512& hasher)
{
    uint32_t eax, ebx, ecx, edx;
    AppendCpuid(hasher, 0, 0, eax, ebx, ecx, edx);
    const uint32_t max_leaf{eax};
    // The caps at 0xFF for leaves and subleaves bound the loops even if a processor or hypervisor
    // reports absurd limits.
    for (uint32_t leaf = 1; leaf <= max_leaf && leaf <= 0xFF; ++leaf) {
        uint32_t max_subleaf{0};
        for (uint32_t subleaf = 0; subleaf <= 0xFF; ++subleaf) {
            AppendCpuid(hasher, leaf, subleaf, eax, ebx, ecx, edx);
            if (leaf == 4) {
                // Each leaf with subleaves marks its end differently: leaf 4 by a zero cache type,
                // 7 by a maximum given in subleaf 0, 11 by a zero level type, 13 by an all-zero
                // answer. The ending subleaf has already been hashed by then. Other leaves stop
                // after subleaf 0.
                if ((eax & 0x1F) == 0) break;
            } else if (leaf == 7) {
                if (subleaf == 0) max_subleaf = eax;
                if (subleaf >= max_subleaf) break;
            } else if (leaf == 11) {
                if ((ecx & 0xFF00) == 0) break;
            } else if (leaf == 13) {
                if (eax == 0 && ebx == 0 && ecx == 0 && edx == 0) break;
            } else {
                break;
            }
        }
    }
    AppendCpuid(hasher, 0x80000000, 0, eax, ebx, ecx, edx);
    const uint32_t max_ext{eax};
    // The first condition rejects processors without extended leaves, whose answer for 0x80000000
    // may be an unrelated small number.
    for (uint32_t leaf = 0x80000001; max_ext > 0x80000000 && leaf <= max_ext && leaf <= 0x800000FF; ++leaf) {
        AppendCpuid(hasher, leaf, 0, eax, ebx, ecx, edx);
    }
}

void HashStaticEnvironment(CSHA512& hasher)
{
    AppendValue(hasher, static_cast<unsigned char>(CHAR_MIN < 0));
    AppendValue(hasher, uint64_t{sizeof(void*)});
    AppendValue(hasher, uint64_t{sizeof(long)});
    AppendValue(hasher, uint64_t{sizeof(int)});
#if defined(__GNUC__)
    AppendValue(hasher, int32_t{__GNUC__});
    AppendValue(hasher, int32_t{__GNUC_MINOR__});
    AppendValue(hasher, int32_t{__GNUC_PATCHLEVEL__});
#endif
    AppendValue(hasher, static_cast<int32_t>(__cplusplus));
    const char* const compiler{__VERSION__};
    hasher.Append(reinterpret_cast<const unsigned char*>(compiler), std::strlen(compiler) + 1);
    AppendValue(hasher, int32_t{CLIENT_VERSION});
    HashCpuid(hasher);
    // Addresses of stack, code, library and thread-local data follow, each placed by a different
    // part of the address space layout.
    AppendPointer(hasher, &hasher);
    AppendPointer(hasher, reinterpret_cast<const void*>(&HashStaticEnvironment));
    AppendPointer(hasher, reinterpret_cast<const void*>(&std::malloc));
    AppendPointer(hasher, &errno);
    AppendPointer(hasher, compat::EnvironmentPointerAddress());
    if (const auto host{compat::HostName(16)}) {
        hasher.Append(reinterpret_cast<const unsigned char*>(host->data()), host->size());
    }
    if (char** env{compat::EnvironmentStrings()}) {
        for (; *env != nullptr; ++env)
            hasher.Append(reinterpret_cast<const unsigned char*>(*env), std::strlen(*env));
    }
    AppendValue(hasher, compat::CurrentProcessId());
    AppendValue(hasher, compat::CurrentThreadId());
    AppendValue(hasher, compat::CurrentThreadHandle());
}

//! Stretches the seed: SHA-512 iterations for `duration` of the real steady
//! clock, with time stamp counter readings between blocks of 1000.
void StrengthenSeed(CSHA512& hasher, RNGState& rng, std::chrono::microseconds duration) noexcept
{
    unsigned char buffer[64];
    // Works on a copy so that hasher keeps its input and can go on collecting. The Extract call
    // also stirs that input into the pool before the slow loop begins.
    CSHA512 copy{hasher};
    rng.Extract(buffer, 32, std::move(copy), false);
    CSHA512 inner;
    inner.Append(buffer, 32);
    const auto stop{std::chrono::steady_clock::now() + duration};
    // The do-while runs at least one block of 1000 rounds, even if the thread was suspended past
    // the deadline. Each round hashes the previous digest, so the work cannot be split across
    // cores.
    do {
        for (int i = 0; i < 1000; ++i) {
            inner.Digest(buffer);
            inner.Restart();
            inner.Append(buffer, sizeof(buffer));
        }
        AppendValue(hasher, ReadTimestampCounter());
    } while (std::chrono::steady_clock::now() < stop);
    inner.Digest(buffer);
    // The stretched result enters only hasher; it reaches the pool when the caller passes hasher
    // to Extract.
    hasher.Append(buffer, sizeof(buffer));
    inner.Restart();
    SecureWipe(buffer, sizeof(buffer));
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedFastSources(hasher);
    AppendValue(hasher, ReadTimestampCounter());
    rng.MixEvents(hasher);
    const uint64_t before{hasher.Size()};
    HashDynamicEnvironment(hasher);
    if (ShouldLogDebug(KzLog::RAND)) {
        FormatAndLog({"SeedPeriodic", std::source_location::current()}, KzLog::RAND, KzLog::Level::Debug,
                     /*rate_limit=*/false, "Feeding %i bytes of dynamic environment data into RNG\n",
                     static_cast<long long>(hasher.Size() - before));
    }
    StrengthenSeed(hasher, rng, std::chrono::milliseconds{10});
}

void SeedStartup(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedHardwareSlow(hasher);
    SeedSlowSources(hasher, rng);
    const uint64_t before{hasher.Size()};
    HashDynamicEnvironment(hasher);
    HashStaticEnvironment(hasher);
    if (ShouldLogDebug(KzLog::RAND)) {
        FormatAndLog({"SeedStartup", std::source_location::current()}, KzLog::RAND, KzLog::Level::Debug,
                     /*rate_limit=*/false, "Feeding %i bytes of environment data into RNG\n",
                     static_cast<long long>(hasher.Size() - before));
    }
    StrengthenSeed(hasher, rng, std::chrono::milliseconds{100});
}

enum class SeedLevel {
    Fast,     //!< cheap sources only
    Slow,     //!< also the operating system's generator and the events
    Periodic, //!< the periodic reseeding
};

void DrawProcessRandom(unsigned char* out, int num, SeedLevel level) noexcept
{
    assert(num <= 32);
    // Fetch the state before seeding: its creation sets the hardware flags that SeedFastSources
    // reads.
    RNGState& rng{GetGlobalRNGState()};
    CSHA512 hasher;
    switch (level) {
    case SeedLevel::Fast:
        SeedFastSources(hasher);
        break;
    case SeedLevel::Slow:
        SeedSlowSources(hasher, rng);
        break;
    case SeedLevel::Periodic:
        SeedPeriodic(hasher, rng);
        break;
    }
    // Output written by a call that returns false is replaced by the second Extract below. Threads
    // racing on the first draw may each run the start-up seeding, which costs time but merely
    // mixes in more.
    if (!rng.Extract(out, static_cast<size_t>(num), std::move(hasher), false)) {
        // Never strongly seeded: this is the first draw of the process.
        CSHA512 startup;
        SeedStartup(startup, rng);
        rng.Extract(out, static_cast<size_t>(num), std::move(startup), true);
    }
}

// Maps any size above 32 to 33, which trips the assertion in DrawProcessRandom. Testing before the
// cast matters: a size of 4294967296 converted straight to int would become 0 and pass unnoticed.
int CheckedCount(std::span<unsigned char> bytes)
{
    // Larger requests are not split: they are a programming error.
    return bytes.size() > 32 ? 33 : static_cast<int>(bytes.size());
}

void ReportHardwareRand()
{
    // Creating the state sets the flags.
    GetGlobalRNGState();
    if (g_has_rdseed) {
        FormatAndLog({"ReportHardwareRand", std::source_location::current()}, KzLog::ALL, KzLog::Level::Info,
                     /*rate_limit=*/true, "Using RdSeed as an additional entropy source");
    }
    if (g_has_rdrand) {
        FormatAndLog({"ReportHardwareRand", std::source_location::current()}, KzLog::ALL, KzLog::Level::Info,
                     /*rate_limit=*/true, "Using RdRand as an additional entropy source");
    }
}

} // namespace

void FillRandomBytes(std::span<unsigned char> bytes) noexcept
{
    DrawProcessRandom(bytes.data(), CheckedCount(bytes), SeedLevel::Fast);
}

void FillStrongRandomBytes(std::span<unsigned char> bytes) noexcept
{
    DrawProcessRandom(bytes.data(), CheckedCount(bytes), SeedLevel::Slow);
}

void ReseedPeriodically() noexcept { DrawProcessRandom(nullptr, 0, SeedLevel::Periodic); }

void RecordRandomEvent(uint32_t event_info) noexcept { GetGlobalRNGState().AddEvent(event_info); }

void StartRandomGenerator()
{
    // Asking for zero bytes is enough: Extract still reports a missing start-up seeding and so
    // triggers it. If something drew earlier, this is just a cheap extra draw.
    DrawProcessRandom(nullptr, 0, SeedLevel::Fast);
    ReportHardwareRand();
}

void RandFailure()
{
    FormatAndLog({"RandFailure", std::source_location::current()}, KzLog::ALL, KzLog::Level::Error,
                 /*rate_limit=*/true, "Failed to read randomness, aborting\n");
    std::abort();
}

bool random_internal::OsRandomSanityCheck(uint64_t (*counter)())
{
    const uint64_t start{counter()};
    std::array<bool, 32> seen{};
    size_t seen_count{0};
    for (int tries = 0; tries < 1024 && seen_count < seen.size(); ++tries) {
        unsigned char data[32]{};
        // The buffer is zeroed on each try, so a nonzero byte proves that this position was
        // written. A working generator leaves a given byte zero about once in 256 tries, so the
        // loop normally ends after a few. A read error aborts instead of returning false.
        GetOsRandomOrAbort(data, sizeof(data));
        for (size_t i = 0; i < sizeof(data); ++i) {
            if (data[i] != 0 && !seen[i]) {
                seen[i] = true;
                ++seen_count;
            }
        }
    }
    if (seen_count < seen.size()) return false;
    compat::SleepFor(0, 1'000'000);
    const uint64_t stop{counter()};
    if (stop == start) return false;
    CSHA512 hasher;
    AppendValue(hasher, start);
    AppendValue(hasher, stop);
    // The two readings are stirred in without output. Passing false leaves the start-up seeding
    // still due if it has not happened yet.
    GetGlobalRNGState().Extract(nullptr, 0, std::move(hasher), false);
    return true;
}

bool OsRandomSanityCheck() { return random_internal::OsRandomSanityCheck(&ReadTimestampCounter); }

double ExponentialFromUniform(uint64_t uniform) noexcept
{
    // Dropping 11 bits leaves 53, which a double holds exactly, so x never rounds up to 1 and the
    // logarithm stays finite. With uniform = 2^63, x is 0.5 and the result is about 0.693.
    return -std::log1p(static_cast<double>(uniform >> 11) * -0x1.0p-53);
}

// Unless deterministic, the initial key is a placeholder: MaybeSeed replaces it before the first
// output byte, so building a context that is never used costs no draw.
FastRandomContext::FastRandomContext(bool deterministic) noexcept
    : m_needs_seed{!deterministic}, m_stream{std::array<std::byte, ChaCha20Stream::KEYLEN>{}}
{}

void FastRandomContext::SeedFromSystem() noexcept
{
    std::array<std::byte, 32> key{};
    FillRandomBytes(std::span{reinterpret_cast<unsigned char*>(key.data()), key.size()});
    m_stream.SetKey(key);
    SecureWipe(key.data(), key.size());
    m_needs_seed = false;
}

void FastRandomContext::FillBytes(std::span<std::byte> output) noexcept
{
    MaybeSeed();
    m_stream.Keystream(output);
}

void FastRandomContext::FillBytes(std::span<unsigned char> output) noexcept
{
    FillBytes(std::as_writable_bytes(output));
}

uint64_t FastRandomContext::Next64() noexcept
{
    std::array<std::byte, 8> buffer;
    FillBytes(buffer);
    uint64_t value{0};
    // Starts at the last byte so that buffer[0] ends up lowest, whatever the host's byte order.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | std::to_integer<uint64_t>(buffer[i]);
    return value;
}

uint64_t FastRandomContext::NextBits(int bits) noexcept
{
    assert(bits >= 1 && bits <= 64);
    if (bits == 64) return Next64();
    // The 64-bit case has returned above because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask{(uint64_t{1} << bits) - 1};
    if (m_bit_count >= bits) {
        const uint64_t ret{m_bits & mask};
        m_bits >>= bits;
        m_bit_count -= bits;
        return ret;
    }
    const uint64_t gen{Next64()};
    // Leftover bits go lowest and fresh ones fill the rest. With 3 bits buffered and 10 wanted, 7
    // come from gen, m_bits becomes gen >> 7 and 57 bits remain. Here m_bit_count < bits <= 63, so
    // both shifts stay in range.
    const uint64_t ret{((gen << m_bit_count) | m_bits) & mask};
    m_bits = gen >> (bits - m_bit_count);
    m_bit_count = 64 + m_bit_count - bits;
    return ret;
}

uint64_t FastRandomContext::UniformBelow(uint64_t range) noexcept
{
    assert(range >= 1);
    const uint64_t max{range - 1};
    if (max == 0) return 0;
    const int bits{static_cast<int>(std::bit_width(max))};
    while (true) {
        // Values above max are redrawn rather than reduced modulo range, which would favour small
        // results. For range 6, max is 5 and 3 bits are drawn; 6 and 7 are rejected. At least half
        // of the candidates fit, so fewer than two draws are needed on average.
        const uint64_t ret{bits == 64 ? Next64() : NextBits(bits)};
        if (ret <= max) return ret;
    }
}
