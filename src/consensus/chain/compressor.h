// The compact form of unspent outputs in the coins database, the undo
// records and the snapshot file.
//
// Amount: a VarInt of a small integer into which up to nine trailing decimal
// zeros are folded. Script: one of six special kinds (a kind byte and a 20-
// or 32-byte payload) for key-hash, script-hash and pay-to-key scripts, or
// a VarInt of its size plus 6 followed by the raw bytes. Output: amount, then
// script. All functions are pure; any thread may call them.
#ifndef ZARNOCK_CONSENSUS_CHAIN_COMPRESSOR_H
#define ZARNOCK_CONSENSUS_CHAIN_COMPRESSOR_H

#include <consensus/amount/amount.h>
#include <consensus/serialize/prevector.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/span.h>

#include <cstdint>
#include <span>

/** Kind byte and payload on the compress side, the payload alone on the
 *  decompress side; at most 33 bytes, never on the heap. */
using CompactScriptBytes = prevector<33, unsigned char>;

/** Leading VarInt values below this are special kinds; a raw script stores
 *  its size plus this. */
static constexpr unsigned int SPECIAL_SCRIPT_KINDS = 6;

/** The longest script read back as it stands; longer ones become 0x6a. */
static constexpr unsigned int MAX_COMPACT_SCRIPT_SIZE = 10000;

/** The payload length of a special kind: 20 for kinds 0 and 1, 32 for 2 to
 *  5, 0 for any other value. */
unsigned int SpecialScriptSize(unsigned int kind);

/** When `script` is a special form, fills `out` with the kind byte and the
 *  payload (21 or 33 bytes) and returns true; otherwise returns false and
 *  leaves `out` untouched. An uncompressed key is compressed only when it is
 *  a valid curve point, so that reading can recompute its y coordinate. */
bool EncodeCompactScript(const CScript& script, CompactScriptBytes& out);

/** Rebuilds the script of special kind `kind` from its payload (which must
 *  hold SpecialScriptSize(kind) bytes), resizing `script` to exactly the
 *  rebuilt length. Kinds 0 to 3 always succeed; kinds 4 and 5 fail when the
 *  x coordinate is not on the curve; other kinds fail. On failure `script`
 *  is untouched. */
bool DecompressScript(CScript& script, unsigned int kind, const CompactScriptBytes& payload);

/** The compact integer of an amount (taken as unsigned 64-bit). */
uint64_t EncodeCompactAmount(uint64_t n);
/** The amount of a compact integer; the inverse of EncodeCompactAmount. */
uint64_t DecodeCompactAmount(uint64_t x);

/** A CScript in the compact form. A raw script longer than
 *  MAX_COMPACT_SCRIPT_SIZE is skipped on reading and replaced by the single
 *  byte 0x6a (provably unspendable); an undecodable kind 4 or 5 leaves the
 *  script as it was. Stream errors propagate. */
struct CompactScriptFormatter {
    template<typename Stream>
    void Write(Stream& s, const CScript& script)
    {
        CompactScriptBytes compact;
        if (EncodeCompactScript(script, compact)) {
            // The kind byte is below 0x80, so it is also its own VarInt.
            s.write(std::as_bytes(std::span{compact.data(), compact.size()}));
            return;
        }
        PutVarInt<VarIntKind::Unsigned>(s, static_cast<uint32_t>(script.size() + SPECIAL_SCRIPT_KINDS));
        s.write(std::as_bytes(std::span{script.data(), script.size()}));
    }

    template<typename Stream>
    void Read(Stream& s, CScript& script)
    {
        const uint32_t n = ReadVarInt<VarIntKind::Unsigned, uint32_t>(s);
        if (n < SPECIAL_SCRIPT_KINDS) {
            CompactScriptBytes payload(SpecialScriptSize(n), 0);
            s.read(std::as_writable_bytes(std::span{payload.data(), payload.size()}));
            DecompressScript(script, n, payload);
            return;
        }
        const uint32_t size = n - SPECIAL_SCRIPT_KINDS;
        if (size > MAX_COMPACT_SCRIPT_SIZE) {
            script.push_back(0x6a);
            s.ignore(size);
            return;
        }
        script.resize(size);
        s.read(std::as_writable_bytes(std::span{script.data(), script.size()}));
    }
};

/** A CAmount as the VarInt of its compact integer. */
struct CompactAmountFormatter {
    template<typename Stream>
    void Write(Stream& s, const CAmount& amount)
    {
        PutVarInt<VarIntKind::Unsigned>(s, EncodeCompactAmount(static_cast<uint64_t>(amount)));
    }

    template<typename Stream>
    void Read(Stream& s, CAmount& amount)
    {
        amount = static_cast<CAmount>(DecodeCompactAmount(ReadVarInt<VarIntKind::Unsigned, uint64_t>(s)));
    }
};

/** A CTxOut as its compact amount, then its compact script; nothing else. */
struct CompactOutputFormatter {
    template<typename Stream>
    void Write(Stream& s, const CTxOut& out)
    {
        CompactAmountFormatter().Write(s, out.nValue);
        CompactScriptFormatter().Write(s, out.scriptPubKey);
    }

    template<typename Stream>
    void Read(Stream& s, CTxOut& out)
    {
        CompactAmountFormatter().Read(s, out.nValue);
        CompactScriptFormatter().Read(s, out.scriptPubKey);
    }
};

#endif // ZARNOCK_CONSENSUS_CHAIN_COMPRESSOR_H
