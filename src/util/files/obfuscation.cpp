#include <util/files/obfuscation.h>

#include <crypto/bytes/hex_base.h>

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the key words are little-endian");

namespace {

void XorWord(std::byte* p, uint64_t key)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= key;
    std::memcpy(p, &w, 8);
}

// Fewer than 8 bytes, with the low bytes of the key word.
void XorTail(std::span<std::byte> target, uint64_t key)
{
    for (size_t i = 0; i < target.size(); ++i) target[i] ^= std::byte(static_cast<uint8_t>(key >> (8 * i)));
}

} // namespace

Obfuscation::Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes)
{
    uint64_t key;
    std::memcpy(&key, key_bytes.data(), KEY_SIZE);
    SetKey(key);
}

std::string Obfuscation::HexKey() const
{
    std::array<uint8_t, KEY_SIZE> bytes;
    std::memcpy(bytes.data(), &m_rotations[0], KEY_SIZE);
    return BytesToHex(bytes);
}

void Obfuscation::SetKey(uint64_t key)
{
    for (size_t j = 0; j < KEY_SIZE; ++j) m_rotations[j] = std::rotr(key, static_cast<int>(8 * j));
}

void Obfuscation::Apply(std::span<std::byte> target, size_t key_offset) const
{
    if (!*this) return;
    uint64_t key = m_rotations[key_offset % KEY_SIZE];
    // Align the word loop to 8-byte boundaries; the head keeps its own key
    // offset, and the words after it start at (offset + head) mod 8.
    if (target.size() > KEY_SIZE) {
        const size_t misalign = reinterpret_cast<uintptr_t>(target.data()) % KEY_SIZE;
        if (misalign != 0) {
            const size_t head = KEY_SIZE - misalign;
            XorTail(target.first(head), key);
            target = target.subspan(head);
            key = m_rotations[(key_offset + head) % KEY_SIZE];
        }
    }
    std::byte* p = target.data();
    size_t n = target.size();
    for (; n >= 64; n -= 64, p += 64) {
        for (size_t i = 0; i < 64; i += 8) XorWord(p + i, key);
    }
    for (; n >= 8; n -= 8, p += 8) XorWord(p, key);
    XorTail(std::span{p, n}, key);
}
