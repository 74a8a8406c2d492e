// Trees as deep as the script size limits allow, handled on a thread with a
// 256 KiB stack: built, written, decoded, cloned, walked, checked, satisfied
// and destroyed without recursion. The test build runs with AddressSanitizer
// (which also catches a stack overflow) and UndefinedBehaviorSanitizer
// (which catches a signed count that overflows).
#include <common/script/miniscript.h>
#include <common/script/miniscript_decode.h>
#include <common/script/miniscript_satisfy.h>
#include <test/fixtures/miniscript_builders.h>
#include <test/fixtures/miniscript_keys.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using miniscript::Availability;
using miniscript::Fragment;
using miniscript::operator""_mst;
using mstest::Build;
using Bytes = std::vector<unsigned char>;

constexpr size_t SMALL_STACK = 256 * 1024;

/** Runs fn on a new thread with a 256 KiB stack and waits for it. */
void RunOnSmallStack(std::function<void()> fn)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, SMALL_STACK), 0);
    pthread_t thread;
    auto* task = new std::function<void()>(std::move(fn));
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* f = static_cast<std::function<void()>*>(arg);
            (*f)();
            delete f;
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

template<typename Key> size_t CountNodes(const miniscript::Node<Key>& node)
{
    return node.template TreeEval<size_t>([](const miniscript::Node<Key>&, std::span<size_t> subs) {
        size_t n = 1;
        for (size_t s : subs)
            n += s;
        return n;
    });
}

/** Everything a decodable tree goes through: script, decoding, copy, walk,
 *  checks, satisfaction; results written to out for the test thread. */
template<typename Key> struct DeepResult
{
    size_t script_size{0};
    bool decoded{false};
    bool equal{false};
    bool clone_equal{false};
    size_t nodes{0};
    bool checked{false};
    bool has_insane{false};
    std::optional<Availability> sat;
    size_t sat_elements{0};
};

template<typename Key> DeepResult<Key> Exercise(const miniscript::Node<Key>& node)
{
    DeepResult<Key> out;
    const test::LetterKeyContext<Key> ctx;
    const CScript script = node.ToScript(ctx);
    out.script_size = script.size();
    const auto decoded = miniscript::internal::NodeFromScript(script, ctx);
    out.decoded = decoded.has_value();
    if (!decoded) return out;
    out.equal = *decoded == node;
    const auto copy = decoded->Clone();
    out.clone_equal = copy == *decoded && !copy.duplicate_keys.has_value();
    out.nodes = CountNodes(copy);
    copy.DuplicateKeyCheck(ctx);
    out.checked = copy.duplicate_keys.has_value();
    out.has_insane = copy.FindInsaneSub() != nullptr;
    const auto result = copy.ProduceInput(test::UniformSatisfier<Key>{});
    out.sat = result.sat.available;
    out.sat_elements = result.sat.stack.ToVector().size();
    return out;
}

class MiniscriptDeepTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        test::EnsureSigningContext();
        test::LetterKeys::Get();
    }
};

TEST_F(MiniscriptDeepTest, ChainOfAltstackWrappers)
{
    // 164,000 a: wrappers: only the innermost is valid miniscript, but every
    // whole-tree operation must cope with the depth.
    using T = Build<XOnlyPubKey>;
    constexpr size_t DEPTH = 164000;
    size_t nodes = 0;
    size_t script_size = 0;
    bool decoded = true;
    bool clone_equal = false;
    bool insane_found = false;
    RunOnSmallStack([&] {
        auto chain = T::One();
        for (size_t i = 0; i < DEPTH; ++i)
            chain = T::A(std::move(chain));
        nodes = CountNodes(chain);
        const auto copy = chain.Clone();
        clone_equal = copy == chain;
        copy.DuplicateKeyCheck(test::LetterKeyContext<XOnlyPubKey>{});
        const auto* insane = copy.FindInsaneSub();
        insane_found =
            insane != nullptr && insane->kind == Fragment::WRAP_A && insane->subs[0].IsWellFormed();
        const CScript script = chain.ToScript(test::LetterKeyContext<XOnlyPubKey>{});
        script_size = script.size();
        decoded =
            miniscript::internal::NodeFromScript(script, test::LetterKeyContext<XOnlyPubKey>{}).has_value();
    });
    EXPECT_EQ(nodes, DEPTH + 1);
    EXPECT_EQ(script_size, 2 * DEPTH + 1);
    EXPECT_TRUE(clone_equal);
    EXPECT_TRUE(insane_found);
    EXPECT_FALSE(decoded);
}

TEST_F(MiniscriptDeepTest, DecodableChainsAtTheSizeLimits)
{
    using T = Build<XOnlyPubKey>;
    using P = Build<CPubKey>;
    std::vector<DeepResult<XOnlyPubKey>> tap;
    std::vector<DeepResult<CPubKey>> wsh;
    std::vector<size_t> expected_tap_nodes;
    std::vector<size_t> expected_wsh_nodes;
    size_t expected_sig_elements = 0;
    RunOnSmallStack([&] {
        // and_b(1,a:and_b(1,a:...)): 4 bytes and 3 nodes a level, each a: one
        // level deeper, to the tapscript limit.
        const size_t levels = (329482 - 1) / 4;
        auto chain = T::One();
        for (size_t i = 0; i < levels; ++i)
            chain = T::Two(Fragment::AND_B, T::One(), T::A(std::move(chain)));
        expected_tap_nodes.push_back(CountNodes(chain));
        tap.push_back(Exercise(chain));

        // n: wrappers, one byte each, to the tapscript limit.
        auto nchain = T::One();
        for (size_t i = 0; i < 329481; ++i)
            nchain = T::Nz(std::move(nchain));
        expected_tap_nodes.push_back(CountNodes(nchain));
        tap.push_back(Exercise(nchain));

        // and_v(and_v(v:pk(A),v:pk(B)),...,pk(Z)): the satisfaction's
        // element list is as deep as the tree.
        auto spine = T::V(T::Pk('A'));
        size_t sig_levels = 1;
        while (spine.ScriptSize() + 2 * 34 <= 329482) {
            spine = T::Two(Fragment::AND_V, std::move(spine),
                           T::V(T::Pk(static_cast<char>('A' + sig_levels % 26))));
            ++sig_levels;
        }
        auto sigs = T::Two(Fragment::AND_V, std::move(spine), T::Pk('Z'));
        expected_tap_nodes.push_back(CountNodes(sigs));
        expected_sig_elements = sig_levels + 1;
        tap.push_back(Exercise(sigs));

        // P2WSH: the same shapes up to 3600 bytes.
        auto pchain = P::One();
        for (size_t i = 0; i < (3600 - 1) / 4; ++i)
            pchain = P::Two(Fragment::AND_B, P::One(), P::A(std::move(pchain)));
        expected_wsh_nodes.push_back(CountNodes(pchain));
        wsh.push_back(Exercise(pchain));
        auto pn = P::One();
        for (size_t i = 0; i < 3599; ++i)
            pn = P::Nz(std::move(pn));
        expected_wsh_nodes.push_back(CountNodes(pn));
        wsh.push_back(Exercise(pn));
    });
    const auto check = [](const auto& r, size_t nodes, bool insane, const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(r.decoded);
        EXPECT_TRUE(r.equal);
        EXPECT_TRUE(r.clone_equal);
        EXPECT_EQ(r.nodes, nodes);
        EXPECT_TRUE(r.checked);
        EXPECT_EQ(r.has_insane, insane);
        EXPECT_EQ(r.sat, Availability::YES);
    };
    ASSERT_EQ(tap.size(), 3u);
    // Each level leaves its 1 on the stack while the next runs: past 1000
    // elements.
    check(tap[0], expected_tap_nodes[0], true, "tapscript and_b/a: chain");
    check(tap[1], expected_tap_nodes[1], false, "tapscript n: chain");
    // Letters repeat: duplicate keys.
    check(tap[2], expected_tap_nodes[2], true, "tapscript and_v chain");
    EXPECT_LE(tap[0].script_size, 329482u);
    EXPECT_EQ(tap[1].script_size, 329482u);
    EXPECT_EQ(tap[2].sat_elements, expected_sig_elements);
    EXPECT_GT(expected_sig_elements, 9000u);
    EXPECT_GT(expected_tap_nodes[0], 240000u);
    ASSERT_EQ(wsh.size(), 2u);
    // Both count far more than 201 opcodes.
    check(wsh[0], expected_wsh_nodes[0], true, "P2WSH and_b/a: chain");
    check(wsh[1], expected_wsh_nodes[1], true, "P2WSH n: chain");
    EXPECT_EQ(wsh[1].script_size, 3600u);
}

TEST_F(MiniscriptDeepTest, LargeFiguresStayInRange)
{
    // The widest fragments at their limits: the counts of op counts, stack
    // effects and witness sizes are exact (the sanitizers watch the signed
    // ones).
    using T = Build<XOnlyPubKey>;
    std::string letters;
    for (int i = 0; i < 999; ++i)
        letters += static_cast<char>('A' + i % 26);
    const auto multi_a = T::Multi(Fragment::MULTI_A, 999, letters);
    EXPECT_EQ(multi_a.witness_bounds.satisfy.value, 999u * 66u);
    EXPECT_EQ(multi_a.stack_bounds.satisfy, (miniscript::internal::StackEffect{998, 999}));
    EXPECT_TRUE(multi_a.StackWithinLimit());

    // thresh over 3000 children: the quadratic tables of the figures.
    std::vector<T::N> subs;
    subs.push_back(T::Pk('A'));
    for (int i = 1; i < 3000; ++i)
        subs.push_back(T::S(T::Pk('B')));
    const auto thresh = T::Thresh(1500, std::move(subs));
    EXPECT_EQ(thresh.witness_bounds.satisfy.value, 1500u * 66u + 1500u);
    EXPECT_EQ(thresh.op_counts.count, 3000u + 2999u + 3000u);
    EXPECT_EQ(thresh.stack_bounds.satisfy.net, 2999);
}

} // namespace

namespace {

TEST_F(MiniscriptDeepTest, WidestThreshAtTheTapscriptLimit)
{
    // thresh(1,0,a:0,...) with as many children as 329,482 bytes hold: it
    // decodes with exact figures, and its satisfaction, past the work bound,
    // is no satisfaction at once.
    const size_t children = (329482 - 2) / 4;
    CScript script;
    script << OP_0;
    for (size_t i = 1; i < children; ++i)
        script << OP_TOALTSTACK << OP_0 << OP_FROMALTSTACK << OP_ADD;
    script << OP_1 << OP_EQUAL;
    ASSERT_LE(script.size(), 329482u);
    std::optional<size_t> subs;
    std::optional<miniscript::internal::StackEffect> dsat_effect;
    std::optional<miniscript::internal::CheckedCount> dsat_witness;
    std::optional<Availability> sat;
    std::optional<Availability> nsat;
    RunOnSmallStack([&] {
        const auto node = miniscript::internal::NodeFromScript(script, test::LetterKeyContext<XOnlyPubKey>{});
        if (!node) return;
        subs = node->subs.size();
        dsat_effect = node->stack_bounds.dissatisfy;
        dsat_witness = node->witness_bounds.dissatisfy;
        const auto result = node->ProduceInput(test::UniformSatisfier<XOnlyPubKey>{});
        sat = result.sat.available;
        nsat = result.nsat.available;
    });
    ASSERT_EQ(subs, children);
    // Every child dissatisfied: no witness elements; each child pushes a
    // zero and every OP_ADD takes one back, so one element is left.
    EXPECT_EQ(dsat_witness, miniscript::internal::CheckedCount{0});
    EXPECT_EQ(dsat_effect->net, -1);
    EXPECT_EQ(sat, Availability::NO);
    EXPECT_EQ(nsat, Availability::NO);
    EXPECT_GT(miniscript::internal::ChoiceTable::Work(children), miniscript::internal::MAX_SATISFACTION_WORK);
}

} // namespace
