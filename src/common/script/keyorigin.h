// Where a key comes from: the fingerprint of the master key and the key path
// from it.
#ifndef ZARNOCK_COMMON_SCRIPT_KEYORIGIN_H
#define ZARNOCK_COMMON_SCRIPT_KEYORIGIN_H

#include <cstdint>
#include <cstring>
#include <vector>

struct KeyOrigin {
    unsigned char fingerprint[4] = {0}; //!< first 4 bytes of the master key's key id
    std::vector<uint32_t> path;         //!< child numbers from the master key, bit 31 hardened

    friend bool operator==(const KeyOrigin& a, const KeyOrigin& b)
    {
        return std::memcmp(a.fingerprint, b.fingerprint, sizeof(a.fingerprint)) == 0 && a.path == b.path;
    }

    /** By fingerprint bytes, then by path length, then element by element. */
    friend bool operator<(const KeyOrigin& a, const KeyOrigin& b)
    {
        const int cmp = std::memcmp(a.fingerprint, b.fingerprint, sizeof(a.fingerprint));
        if (cmp != 0) return cmp < 0;
        if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
        return a.path < b.path;
    }

    void clear()
    {
        std::memset(fingerprint, 0, sizeof(fingerprint));
        path.clear();
    }
};

#endif // ZARNOCK_COMMON_SCRIPT_KEYORIGIN_H
