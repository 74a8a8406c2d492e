// The stored form of the fee estimator's doubles: each one as the 64-bit
// little-endian integer of its binary64 layout, so that a file reads the
// same on every platform.
#ifndef ZARNOCK_NODE_FEES_DOUBLE_FORMAT_H
#define ZARNOCK_NODE_FEES_DOUBLE_FORMAT_H

#include <consensus/serialize/serialize.h>
#include <util/base/double_bits.h>

#include <cstdint>
#include <vector>

/** A double as its encoded binary64 layout. */
struct EncodedDoubleFormatter
{
    template<typename Stream> void Write(Stream& s, double v) { WriteIntLE(s, EncodeDoubleBits(v)); }
    template<typename Stream> void Read(Stream& s, double& v)
    {
        v = DecodeDoubleBits(ReadIntLE<uint64_t>(s));
    }
};

/** A vector of doubles, and a vector of such vectors, with CompactSize
 *  counts; reads allocate in bounded steps. */
using DoubleVectorFormatter = ElementVectorFormatter<EncodedDoubleFormatter>;
using DoubleMatrixFormatter = ElementVectorFormatter<DoubleVectorFormatter>;

#endif // ZARNOCK_NODE_FEES_DOUBLE_FORMAT_H
