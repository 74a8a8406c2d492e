// Miniscript decoding of any script, in either context: a decoded tree
// writes back exactly the bytes it came from, every node's stored type is
// what its kind and children give, its size is the script's, a copy equals
// it, and satisfying it (with every signature, and with none) keeps every
// promise of its type.
//
// The first input byte picks the context (low bit: tapscript); the rest is
// the script. Keys: any 33-byte key starting with 2 or 3 (P2WSH) or any 32
// bytes (tapscript), as a signer would take them; key hashes of the letter
// keys A..Z.
#include <test/fuzz/util/fuzz.h>

#include <common/script/miniscript.h>
#include <common/script/miniscript_decode.h>
#include <common/script/miniscript_satisfy.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <test/fixtures/miniscript_keys.h>
#include <test/fixtures/signing_context.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using miniscript::Availability;

template<typename KeyT> struct FuzzContext : test::LetterKeyContext<KeyT>
{
    using Key = KeyT;
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        if constexpr (std::is_same_v<Key, CPubKey>) {
            if (bytes.size() != 33 || (bytes[0] != 2 && bytes[0] != 3)) return std::nullopt;
            return CPubKey{bytes};
        } else {
            if (bytes.size() != 32) return std::nullopt;
            return XOnlyPubKey{bytes};
        }
    }
};

void Require(bool ok)
{
    if (!ok) std::abort();
}

template<typename Key> void Run(const CScript& script)
{
    const FuzzContext<Key> ctx;
    const auto node = miniscript::internal::NodeFromScript(script, ctx);
    if (!node) return;
    Require(node->ToScript(ctx) == script);
    Require(node->ScriptSize() == script.size());
    Require(node->IsWellFormedTopLevel());
    Require(node->duplicate_keys.has_value());
    node->template TreeEval<int>([](const miniscript::Node<Key>& n, std::span<int>) {
        Require(n.type == n.DeriveType());
        return 0;
    });
    const auto copy = node->Clone();
    Require(copy == *node);
    // Per-node checks raise on a broken promise; nothing may escape.
    for (bool sign : {true, false}) {
        const auto result = node->ProduceInput(test::UniformSatisfier<Key>{sign});
        if (result.sat.available != Availability::NO && !result.sat.malleable) {
            Require(result.sat.size <= node->witness_bounds.satisfy.value);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool init = [] {
        test::EnsureSigningContext();
        test::LetterKeys::Get();
        return true;
    }();
    (void)init;
    fuzz::Input in{data, size};
    const bool tapscript = in.Bool();
    const auto bytes = in.RestBytes();
    const CScript script(bytes.begin(), bytes.end());
    if (tapscript) {
        Run<XOnlyPubKey>(script);
    } else {
        Run<CPubKey>(script);
    }
    return 0;
}
