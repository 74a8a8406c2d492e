/*
 * Derives the type, script length and opcode list of miniscript nodes. ComputeType has
 * CheckArguments reject impossible arguments, then combines the children's property sets by the
 * rule of the fragment; its raw result may hold leftover letters without a base type, so it needs
 * SanitizeType afterwards. ComputeFragmentScriptSize does no such checks and adds a node's own
 * bytes to subsize. In the other direction, SplitScriptOpcodes turns a script into a reversed list
 * whose entries ReadScriptNumber can read. The functions share no state.
 */
#include <common/script/miniscript_types.h>

#include <util/base/check.h>

#include <algorithm>

namespace miniscript {

bool IsTapscript(MiniscriptContext ms_ctx)
{
    switch (ms_ctx) {
    case MiniscriptContext::P2WSH:
        return false;
    case MiniscriptContext::TAPSCRIPT:
        return true;
    }
    Assert(false);
    return false;
}

std::string TypeLetters(Type t)
{
    std::string out;
    // sizeof counts the closing NUL, so b runs over 0 to 18. Bits 0x181 have bits 0, 7 and 8 set
    // and give "Bdu".
    for (size_t b = 0; b + 1 < sizeof(TYPE_LETTERS); ++b) {
        if (t.Bits() & (uint32_t{1} << b)) out += TYPE_LETTERS[b];
    }
    return out;
}

namespace internal {

uint32_t ScriptSizeLimit(MiniscriptContext ms_ctx) { return IsTapscript(ms_ctx) ? 329482 : 3600; }

namespace {

/** Whether a time-based and a height-based lock of the same kind meet
 *  between a and b. */
bool Mixes(Type a, Type b)
{
    // g and h are relative locks by time and by height, i and j the absolute ones; g with i is no
    // mix. A pair inside a alone does not count, since an or of g and h may keep its k.
    return (a << "g"_mst && b << "h"_mst) || (a << "h"_mst && b << "g"_mst) ||
           (a << "i"_mst && b << "j"_mst) || (a << "j"_mst && b << "i"_mst);
}

// Relies on the numeric codes: WRAP_A to WRAP_N must stay contiguous at 10 to 16 with no other
// kind between them. IsBinary makes the same demand on 17 to 22.
bool IsWrapper(Fragment f) { return f >= Fragment::WRAP_A && f <= Fragment::WRAP_N; }

bool IsBinary(Fragment f) { return f >= Fragment::AND_V && f <= Fragment::OR_I; }

/** The argument rules every node of a kind keeps, in the order data size, k,
 *  children, keys, context. */
void CheckArguments(Fragment fragment, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys,
                    MiniscriptContext ms_ctx)
{
    if (fragment == Fragment::SHA256 || fragment == Fragment::HASH256) {
        CHECK_NONFATAL(data_size == 32);
    } else if (fragment == Fragment::RIPEMD160 || fragment == Fragment::HASH160) {
        CHECK_NONFATAL(data_size == 20);
    } else {
        CHECK_NONFATAL(data_size == 0);
    }
    if (fragment == Fragment::OLDER || fragment == Fragment::AFTER) {
        // The largest k let through, 0x7fffffff, still fits a script number of 4 bytes, the most
        // ReadScriptNumber takes.
        CHECK_NONFATAL(k >= 1 && k < 0x80000000UL);
    } else if (fragment == Fragment::MULTI || fragment == Fragment::MULTI_A) {
        CHECK_NONFATAL(k >= 1 && k <= n_keys);
    } else if (fragment == Fragment::THRESH) {
        CHECK_NONFATAL(k >= 1 && k <= n_subs);
    } else {
        CHECK_NONFATAL(k == 0);
    }
    if (IsWrapper(fragment)) {
        CHECK_NONFATAL(n_subs == 1);
    } else if (IsBinary(fragment)) {
        CHECK_NONFATAL(n_subs == 2);
    } else if (fragment == Fragment::ANDOR) {
        CHECK_NONFATAL(n_subs == 3);
    } else if (fragment != Fragment::THRESH) {
        // thresh is left out because its check on k already bounds the children: 1 <= k <= n_subs
        // rules out an empty one.
        CHECK_NONFATAL(n_subs == 0);
    }
    if (fragment == Fragment::PK_K || fragment == Fragment::PK_H) {
        CHECK_NONFATAL(n_keys == 1);
    } else if (fragment == Fragment::MULTI) {
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
    } else if (fragment == Fragment::MULTI_A) {
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
    } else {
        CHECK_NONFATAL(n_keys == 0);
    }
    if (fragment == Fragment::MULTI) CHECK_NONFATAL(!IsTapscript(ms_ctx));
    if (fragment == Fragment::MULTI_A) CHECK_NONFATAL(IsTapscript(ms_ctx));
}

// Folds the children from left to right. The script adds up their 0 or 1 results, so the first
// must be B, the later ones W, and all need d and u; one misfit empties the whole type. sub_types
// must hold one entry per child, so that the k <= n_subs check also keeps n - k from wrapping.
Type ThreshType(const std::vector<Type>& sub_types, uint32_t k)
{
    bool all_e = true;
    bool all_m = true;
    uint32_t args = 0;
    uint32_t num_s = 0;
    Type acc = "k"_mst;
    for (size_t i = 0; i < sub_types.size(); ++i) {
        const Type t = sub_types[i];
        if (!(t << (i == 0 ? "Bdu"_mst : "Wdu"_mst))) return {};
        if (!(t << "e"_mst)) all_e = false;
        if (!(t << "m"_mst)) all_m = false;
        if (t << "s"_mst) num_s += 1;
        // Children z, o, z sum to 1 and give o. The 2 for other children is just enough to rule
        // out both letters.
        args += (t << "z"_mst) ? 0 : (t << "o"_mst) ? 1 : 2;
        // On the right, acc is still the value before this child. Once lost, k never returns,
        // because acc & t then lacks it. With a threshold of 1 a single child suffices, so mixed
        // locks do no harm; from 2 up, a g child followed by an h child drops k.
        acc = ((acc | t) & "ghij"_mst) | "k"_mst.If(((acc & t) << "k"_mst) && ((k <= 1) || !Mixes(acc, t)));
    }
    const size_t n = sub_types.size();
    // With n = 3, k = 2 and two s children, s needs 3 - 2 + 1 = 2 of them and holds: any two
    // children include one that needs a signature. m needs 1, besides all_e and all_m, while e
    // needs all 3 and is lost.
    return "Bdu"_mst | "z"_mst.If(args == 0) | "o"_mst.If(args == 1) | "e"_mst.If(all_e && num_s == n) |
           "m"_mst.If(all_e && all_m && num_s >= n - k) | "s"_mst.If(num_s >= n - k + 1) | acc;
}

/** The length of the shortest push of n as a script number. */
size_t NumberPushSize(int64_t n)
{
    // 17 takes a length byte and one more; 144 takes a length byte and two, as the top bit of the
    // last byte is the sign.
    if (n >= 0 && n <= 16) return 1;
    return 1 + ScriptNum::Serialize(n).size();
}

} // namespace

// Each case is a union of terms whose letters appear when their condition holds. << binds tighter
// than & and |, so sets tested with it need their parentheses. A child of the wrong base type does
// not raise: the base letter is left out, and SanitizeType then empties the result, as for WRAP_C
// around a B child.
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    CheckArguments(fragment, k, data_size, n_subs, n_keys, ms_ctx);
    const Type locks = "ghijk"_mst;
    switch (fragment) {
    case Fragment::JUST_0:
        return "Bzudemsxk"_mst;
    case Fragment::JUST_1:
        return "Bzufmxk"_mst;
    case Fragment::PK_K:
        return "Konduesmxk"_mst;
    case Fragment::PK_H:
        return "Knduesmxk"_mst;
    case Fragment::OLDER:
        // k = 144 gives h; k = 0x400000 + 144 gives g.
        return "g"_mst.If(k & 0x400000) | "h"_mst.If(!(k & 0x400000)) | "Bzfmxk"_mst;
    case Fragment::AFTER:
        return "i"_mst.If(k >= 500000000) | "j"_mst.If(k < 500000000) | "Bzfmxk"_mst;
    case Fragment::SHA256:
    case Fragment::HASH256:
    case Fragment::RIPEMD160:
    case Fragment::HASH160:
        return "Bonudmk"_mst;
    case Fragment::WRAP_A:
        return "W"_mst.If(x << "B"_mst) | (x & locks) | (x & "udfems"_mst) | "x"_mst;
    case Fragment::WRAP_S:
        return "W"_mst.If(x << "Bo"_mst) | (x & locks) | (x & "udfemsx"_mst);
    case Fragment::WRAP_C:
        return "B"_mst.If(x << "K"_mst) | (x & locks) | (x & "ondfem"_mst) | "us"_mst;
    case Fragment::WRAP_D:
        // Tapscript consensus demands that an OP_IF input be exactly 1 or empty, hence u there
        // alone; in P2WSH another true value could be left as the result.
        return "B"_mst.If(x << "Vz"_mst) | "o"_mst.If(x << "z"_mst) | "e"_mst.If(x << "f"_mst) | (x & locks) |
               (x & "ms"_mst) | "u"_mst.If(IsTapscript(ms_ctx)) | "ndx"_mst;
    case Fragment::WRAP_V:
        return "V"_mst.If(x << "B"_mst) | (x & locks) | (x & "zonms"_mst) | "fx"_mst;
    case Fragment::WRAP_J:
        return "B"_mst.If(x << "Bn"_mst) | "e"_mst.If(x << "f"_mst) | (x & locks) | (x & "oums"_mst) |
               "ndx"_mst;
    case Fragment::WRAP_N:
        return (x & locks) | (x & "Bzondfems"_mst) | "ux"_mst;
    case Fragment::AND_V:
        // x runs first, so y's n counts only when x is z and leaves y's input on top. As z
        // excludes o within one type, x | y holding both letters means one child of each.
        return (y & "KVB"_mst).If(x << "V"_mst) | (x & "n"_mst) | (y & "n"_mst).If(x << "z"_mst) |
               ((x | y) & "o"_mst).If((x | y) << "z"_mst) | (x & y & "zm"_mst) | ((x | y) & "s"_mst) |
               "f"_mst.If((y << "f"_mst) || (x << "s"_mst)) | (y & "ux"_mst) | ((x | y) & "ghij"_mst) |
               "k"_mst.If(((x & y) << "k"_mst) && !Mixes(x, y));
    case Fragment::AND_B:
        return (x & "B"_mst).If(y << "W"_mst) | ((x | y) & "o"_mst).If((x | y) << "z"_mst) | (x & "n"_mst) |
               (y & "n"_mst).If(x << "z"_mst) | (x & y & "e"_mst).If((x & y) << "s"_mst) |
               (x & y & "dzm"_mst) | "f"_mst.If(((x & y) << "f"_mst) || (x << "sf"_mst) || (y << "sf"_mst)) |
               ((x | y) & "s"_mst) | "ux"_mst | ((x | y) & "ghij"_mst) |
               "k"_mst.If(((x & y) << "k"_mst) && !Mixes(x, y));
    case Fragment::OR_B:
        // k needs no Mixes test here or in the other or kinds, since one satisfied branch is
        // enough: g in x and h in y keep k.
        return "B"_mst.If(x << "Bd"_mst && y << "Wd"_mst) | ((x | y) & "o"_mst).If((x | y) << "z"_mst) |
               (x & y & "m"_mst).If((x | y) << "s"_mst && (x & y) << "e"_mst) | (x & y & "zse"_mst) |
               "dux"_mst | ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case Fragment::OR_C:
        return (y & "V"_mst).If(x << "Bdu"_mst) | (x & "o"_mst).If(y << "z"_mst) |
               (x & y & "m"_mst).If(x << "e"_mst && (x | y) << "s"_mst) | (x & y & "zs"_mst) | "fx"_mst |
               ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case Fragment::OR_D:
        return (y & "B"_mst).If(x << "Bdu"_mst) | (x & "o"_mst).If(y << "z"_mst) |
               (x & y & "m"_mst).If(x << "e"_mst && (x | y) << "s"_mst) | (x & y & "zs"_mst) |
               (y & "ufde"_mst) | "x"_mst | ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case Fragment::OR_I:
        return (x & y & "VBKufs"_mst) | "o"_mst.If((x & y) << "z"_mst) |
               ((x | y) & "e"_mst).If((x | y) << "f"_mst) | (x & y & "m"_mst).If((x | y) << "s"_mst) |
               ((x | y) & "d"_mst) | "x"_mst | ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case Fragment::ANDOR: {
        const Type o_source = x | (y & z);
        // Holds when satisfying x but failing y is impossible without a signature, which leaves
        // z's own f or e to decide. The lock test compares x and y only, because z is satisfied in
        // their place.
        const bool z_forced = (x << "s"_mst) || (y << "f"_mst);
        return (y & z & "BKV"_mst).If(x << "Bdu"_mst) | (x & y & z & "z"_mst) |
               (o_source & "o"_mst).If(o_source << "z"_mst) | (y & z & "u"_mst) | (z & "f"_mst).If(z_forced) |
               (z & "d"_mst) | (z & "e"_mst).If(z_forced) |
               (x & y & z & "m"_mst).If(x << "e"_mst && (x | y | z) << "s"_mst) | (z & (x | y) & "s"_mst) |
               "x"_mst | ((x | y | z) & "ghij"_mst) | "k"_mst.If(((x & y & z) << "k"_mst) && !Mixes(x, y));
    }
    case Fragment::THRESH:
        return ThreshType(sub_types, k);
    case Fragment::MULTI:
        return "Bnudemsk"_mst;
    case Fragment::MULTI_A:
        return "Budemsk"_mst;
    }
    Assert(false);
    return {};
}

Type SanitizeType(Type e)
{
    const int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    if (num_types == 0) return {};
    CHECK_NONFATAL(num_types == 1);
    // Read !(a) || !(b) as "a excludes b" and !(a) || (b) as "a requires b". "Bzo" fails here,
    // "Bz" without m at the last rule.
    CHECK_NONFATAL(!(e << "z"_mst) || !(e << "o"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "z"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "W"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "d"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "u"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "u"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || (e << "d"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "e"_mst));
    CHECK_NONFATAL(!(e << "d"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || (e << "f"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "s"_mst));
    CHECK_NONFATAL(!(e << "z"_mst) || (e << "m"_mst));
    return e;
}

// subsize is the summed length of the children; kinds without children ignore it.
size_t ComputeFragmentScriptSize(Fragment fragment, Type sub0_type, size_t subsize, uint32_t k, size_t n_subs,
                                 size_t n_keys, MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::JUST_0:
    case Fragment::JUST_1:
        return 1;
    case Fragment::PK_K:
        return IsTapscript(ms_ctx) ? 33 : 34;
    case Fragment::PK_H:
        return 3 + 21;
    case Fragment::OLDER:
    case Fragment::AFTER:
        return 1 + NumberPushSize(k);
    case Fragment::SHA256:
    case Fragment::HASH256:
        // Four opcodes, 2 bytes to push the number 32, and the hash with its push byte.
        return 4 + 2 + 33;
    case Fragment::RIPEMD160:
    case Fragment::HASH160:
        return 4 + 2 + 21;
    case Fragment::WRAP_A:
    case Fragment::OR_C:
        return subsize + 2;
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_N:
    case Fragment::AND_B:
    case Fragment::OR_B:
        return subsize + 1;
    case Fragment::WRAP_D:
    case Fragment::OR_D:
    case Fragment::OR_I:
    case Fragment::ANDOR:
        return subsize + 3;
    case Fragment::WRAP_V:
        // Adds 0 or 1. With x, OP_VERIFY has to be appended; without it the child's last opcode
        // changes to its VERIFY form at the same length, such as OP_CHECKSIG to OP_CHECKSIGVERIFY.
        return subsize + (sub0_type << "x"_mst);
    case Fragment::WRAP_J:
        return subsize + 4;
    case Fragment::AND_V:
        return subsize;
    case Fragment::THRESH:
        // n_subs - 1 times OP_ADD and one OP_EQUAL make up the n_subs bytes.
        return subsize + n_subs + NumberPushSize(k);
    case Fragment::MULTI:
        // For 2 of 3 keys: 1 + 1 + 1 + 34 * 3 = 105.
        return 1 + NumberPushSize(n_keys) + NumberPushSize(k) + 34 * n_keys;
    case Fragment::MULTI_A:
        return (1 + 32 + 1) * n_keys + NumberPushSize(k) + 1;
    }
    Assert(false);
    return 0;
}

// Collects in script order and flips at the end, so out.back() is the preceding operation
// meanwhile. A push of A, OP_EQUALVERIFY and a push of B come out as B, OP_VERIFY, OP_EQUAL, A. An
// empty script gives an empty list, not nullopt.
std::optional<std::vector<Opcode>> SplitScriptOpcodes(const CScript& script)
{
    std::vector<Opcode> out;
    const unsigned char* pc = script.data();
    const unsigned char* const end = script.data() + script.size();
    while (pc < end) {
        ::Opcode opcode;
        std::vector<unsigned char> data;
        if (!ReadScriptOp(pc, end, opcode, &data)) return std::nullopt;
        if (opcode >= OP_1 && opcode <= OP_16) {
            data = {static_cast<unsigned char>(opcode - OP_1 + 1)};
        }
        // Has to come before the switch, which rewrites the combined opcodes to OP_VERIFY; after
        // it, OP_EQUALVERIFY would be refused for the OP_EQUAL it had just appended.
        if (opcode == OP_VERIFY && !out.empty()) {
            // The plain opcode right before OP_VERIFY came from the script
            // itself: the split forms always end in OP_VERIFY.
            const ::Opcode last = out.back().first;
            if (last == OP_CHECKSIG || last == OP_CHECKMULTISIG || last == OP_EQUAL || last == OP_NUMEQUAL) {
                return std::nullopt;
            }
        }
        switch (opcode) {
        case OP_CHECKSIGVERIFY:
            out.emplace_back(OP_CHECKSIG, std::vector<unsigned char>{});
            opcode = OP_VERIFY;
            break;
        case OP_CHECKMULTISIGVERIFY:
            out.emplace_back(OP_CHECKMULTISIG, std::vector<unsigned char>{});
            opcode = OP_VERIFY;
            break;
        case OP_EQUALVERIFY:
            out.emplace_back(OP_EQUAL, std::vector<unsigned char>{});
            opcode = OP_VERIFY;
            break;
        case OP_NUMEQUALVERIFY:
            out.emplace_back(OP_NUMEQUAL, std::vector<unsigned char>{});
            opcode = OP_VERIFY;
            break;
        default:
            // OP_1 to OP_16 lie above OP_PUSHDATA4 and skip this. Pushing the byte 5 with a length
            // byte fails, since OP_5 is shorter.
            if (opcode <= OP_PUSHDATA4 && !IsMinimalPush(data, opcode)) return std::nullopt;
            break;
        }
        out.emplace_back(opcode, std::move(data));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<int64_t> ReadScriptNumber(const Opcode& in)
{
    // OP_0 carries empty data, so it must be caught before the next test, which refuses opcodes
    // without data.
    if (in.first == OP_0) return 0;
    if (in.second.empty()) return std::nullopt;
    if (in.first <= OP_PUSHDATA4 && !IsMinimalPush(in.second, in.first)) return std::nullopt;
    try {
        // The bytes 05 00 are not minimal and throw. The result can be negative (0x82 reads as
        // -2), so callers must check the range they need.
        return ScriptNum(in.second, true).GetInt64();
    } catch (const scriptnum_error&) {
        return std::nullopt;
    }
}

} // namespace internal
} // namespace miniscript
