/*
 * Streams a key and a byte string through one hash writer.
 */
#include <consensus/pubkey/pubkey_checksum.h>

#include <consensus/serialize/hash.h>
#include <consensus/serialize/span.h>

uint256 HashKeyAndBytes(const CPubKey& key, const std::vector<unsigned char>& data)
{
    HashWriter writer;
    // Raw key bytes, without the length prefix that Serialize would put first.
    writer.write(std::as_bytes(std::span{key.begin(), key.size()}));
    writer.write(std::as_bytes(std::span{data}));
    return writer.GetHash();
}
