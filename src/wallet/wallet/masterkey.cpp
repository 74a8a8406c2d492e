/*
 * Times up to two passphrase derivations to settle a round count, then encrypts the master key
 * with one more. TimedCount scales a count to the target time; EncryptMasterKey measures at the
 * record's count, again at the result, and averages the two. DecryptMasterKey repeats the
 * derivation from the salt, method and count in the record, so these must stay as they were at
 * encryption.
 */
#include <wallet/wallet/masterkey.h>

#include <util/time/time.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace wallet {

namespace {
//! The derivation time the count is chosen for.
constexpr double TARGET_NS = 100.0 * 1000000.0;

/** One timed derivation with `count` rounds: the count that would take the
 *  target time, 0 for a derivation measured as taking no time, empty when
 *  the derivation fails or the count leaves the 32-bit range. */
std::optional<uint32_t> TimedCount(const SecureString& passphrase, const CMasterKey& record, uint32_t count,
                                   const DerivationClock& clock)
{
    KeyCrypter crypter;
    const std::chrono::nanoseconds start = clock();
    if (!crypter.DeriveKeyFromPassphrase(passphrase, record.vchSalt, count, record.nDerivationMethod)) {
        return std::nullopt;
    }
    const int64_t elapsed = (clock() - start).count();
    if (elapsed <= 0) return 0;
    // With 25000 rounds taking 50 ms, the result is 25000 * 100 / 50 = 50000.
    const double x = static_cast<double>(count) * TARGET_NS / static_cast<double>(elapsed);
    // Checked before the cast, because converting a double outside the range of uint32_t is
    // undefined.
    if (x < 1 || x > static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return static_cast<uint32_t>(x);
}
} // namespace

std::chrono::nanoseconds NodeClockNow() { return NodeClock::now().time_since_epoch(); }

bool EncryptMasterKey(const SecureString& passphrase, const CKeyingMaterial& master_key, CMasterKey& record,
                      const DerivationClock& clock)
{
    const std::optional<uint32_t> first = TimedCount(passphrase, record, record.nDeriveIterations, clock);
    if (!first) return false;
    uint32_t count = MASTER_KEY_DEFAULT_ITERATIONS;
    if (*first != 0) {
        const std::optional<uint32_t> second = TimedCount(passphrase, record, *first, clock);
        if (!second) return false;
        // Estimates of 50000 and 40000 give 45000. The sum is made in 64 bits, as two large 32-bit
        // counts could wrap.
        count = *second == 0 ? MASTER_KEY_DEFAULT_ITERATIONS
                             : static_cast<uint32_t>((uint64_t{*first} + uint64_t{*second}) / 2);
    }
    if (count < MASTER_KEY_DEFAULT_ITERATIONS) count = MASTER_KEY_DEFAULT_ITERATIONS;

    KeyCrypter crypter;
    std::vector<unsigned char> crypted;
    if (!crypter.DeriveKeyFromPassphrase(passphrase, record.vchSalt, count, record.nDerivationMethod))
        return false;
    if (!crypter.Encrypt(master_key, crypted)) return false;
    // Stored only after the last step that can fail, key and count together, since one is useless
    // without the other.
    record.vchCryptedKey = std::move(crypted);
    record.nDeriveIterations = count;
    return true;
}

bool DecryptMasterKey(const SecureString& passphrase, const CMasterKey& record, CKeyingMaterial& master_key)
{
    KeyCrypter crypter;
    if (!crypter.DeriveKeyFromPassphrase(passphrase, record.vchSalt, record.nDeriveIterations,
                                         record.nDerivationMethod)) {
        return false;
    }
    if (!crypter.Decrypt(record.vchCryptedKey, master_key)) return false;
    if (master_key.size() != MASTER_KEY_SIZE) {
        // The rejected bytes are wiped before clear(), which would leave them in memory.
        SecureWipe(master_key.data(), master_key.size());
        master_key.clear();
        return false;
    }
    return true;
}

} // namespace wallet
