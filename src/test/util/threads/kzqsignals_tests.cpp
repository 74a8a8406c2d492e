#include <util/threads/kzqsignals.h>

#include <util/strings/translation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using VoidSignal = kzqsignals::signal<void()>;
using BoolSignal = kzqsignals::signal<bool(), kzqsignals::any_of>;

// Records the order in which slots run.
struct CallLog {
    std::vector<std::string> calls;
    std::function<void()> Slot(std::string name)
    {
        return [this, name = std::move(name)] { calls.push_back(name); };
    }
};

TEST(KzqSignals, EmptySignalCallsNothing)
{
    VoidSignal sig;
    EXPECT_TRUE(sig.empty());
    sig();

    BoolSignal question;
    EXPECT_TRUE(question.empty());
    EXPECT_FALSE(question());
}

TEST(KzqSignals, SlotsRunInConnectionOrder)
{
    VoidSignal sig;
    CallLog log;
    auto a{sig.attach_slot(log.Slot("A"))};
    auto b{sig.attach_slot(log.Slot("B"))};
    auto c{sig.attach_slot(log.Slot("C"))};
    sig();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"A", "B", "C"}));

    log.calls.clear();
    b.disconnect();
    sig();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"A", "C"}));

    log.calls.clear();
    auto d{sig.attach_slot(log.Slot("D"))};
    sig();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"A", "C", "D"}));
}

// A disconnected slot stays stored until the next connection drops it.
TEST(KzqSignals, NextConnectionReleasesDisconnectedEntries)
{
    VoidSignal sig;
    auto token{std::make_shared<int>(0)};
    const std::weak_ptr<int> watch{token};
    auto conn{sig.attach_slot([token] {})};
    token.reset();

    conn.disconnect();
    conn = {};
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(sig.empty());

    auto other{sig.attach_slot([] {})};
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(sig.empty());
}

TEST(KzqSignals, SlotCanDisconnectALaterSlot)
{
    VoidSignal sig;
    CallLog log;
    kzqsignals::connection second;
    auto first{sig.attach_slot([&] {
        log.calls.push_back("first");
        second.disconnect();
    })};
    second = sig.attach_slot(log.Slot("second"));
    auto third{sig.attach_slot(log.Slot("third"))};
    sig();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"first", "third"}));
}

TEST(KzqSignals, SlotDisconnectingItselfFinishesItsCall)
{
    VoidSignal sig;
    int calls{0};
    bool finished{false};
    kzqsignals::connection self;
    self = sig.attach_slot([&] {
        ++calls;
        self.disconnect();
        finished = true;
    });
    sig();
    sig();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(sig.empty());
}

TEST(KzqSignals, SlotConnectedDuringEmissionWaitsForTheNext)
{
    VoidSignal sig;
    CallLog log;
    std::vector<kzqsignals::connection> added;
    auto adder{sig.attach_slot([&] {
        log.calls.push_back("adder");
        if (added.empty()) added.push_back(sig.attach_slot(log.Slot("new")));
    })};
    sig();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"adder"}));
    log.calls.clear();
    sig();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"adder", "new"}));
}

// An emission keeps the holders it copied alive even when a connection made
// meanwhile removes them from the signal.
TEST(KzqSignals, EmissionKeepsRemovedHoldersAlive)
{
    VoidSignal sig;
    auto token{std::make_shared<int>(0)};
    const std::weak_ptr<int> watch{token};
    kzqsignals::connection victim;
    bool alive_after_removal{false};
    std::vector<kzqsignals::connection> added;
    auto remover{sig.attach_slot([&] {
        victim.disconnect();
        victim = {};
        added.push_back(sig.attach_slot([] {})); // drops the victim's entry
        alive_after_removal = !watch.expired();
    })};
    victim = sig.attach_slot([token] { FAIL() << "disconnected slot called"; });
    token.reset();
    sig();
    EXPECT_TRUE(alive_after_removal);
    EXPECT_TRUE(watch.expired());
}

TEST(KzqSignals, AnyOfCallsEverySlotAndOrsTheResults)
{
    BoolSignal sig;
    std::vector<int> called;
    auto a{sig.attach_slot([&] { called.push_back(1); return false; })};
    auto b{sig.attach_slot([&] { called.push_back(2); return true; })};
    auto c{sig.attach_slot([&] { called.push_back(3); return false; })};
    EXPECT_TRUE(sig());
    EXPECT_EQ(called, (std::vector<int>{1, 2, 3}));

    b.disconnect();
    EXPECT_FALSE(sig());
    a.disconnect();
    c.disconnect();
    EXPECT_FALSE(sig()); // entries stored, none connected
}

TEST(KzqSignals, DroppingConnectionLeavesSlotConnected)
{
    VoidSignal sig;
    int calls{0};
    {
        auto conn{sig.attach_slot([&] { ++calls; })};
    }
    EXPECT_FALSE(sig.empty());
    sig();
    EXPECT_EQ(calls, 1);
}

TEST(KzqSignals, EmptyOnceEveryConnectionIsDisconnected)
{
    VoidSignal sig;
    auto a{sig.attach_slot([] {})};
    auto b{sig.attach_slot([] {})};
    a.disconnect();
    EXPECT_FALSE(sig.empty());
    b.disconnect();
    EXPECT_TRUE(sig.empty());
}

TEST(KzqSignals, ThrowingSlotStopsTheEmission)
{
    VoidSignal sig;
    CallLog log;
    auto a{sig.attach_slot(log.Slot("A"))};
    auto thrower{sig.attach_slot([&] {
        log.calls.push_back("thrower");
        throw std::runtime_error{"slot failed"};
    })};
    auto c{sig.attach_slot(log.Slot("C"))};
    EXPECT_THROW(sig(), std::runtime_error);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"A", "thrower"}));

    // The signal is unchanged: the same slots run again.
    log.calls.clear();
    EXPECT_THROW(sig(), std::runtime_error);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"A", "thrower"}));
    thrower.disconnect();
    log.calls.clear();
    sig();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"A", "C"}));
}

TEST(KzqSignals, EmptySlotThrowsBadFunctionCall)
{
    VoidSignal sig;
    auto conn{sig.attach_slot(std::function<void()>{})};
    EXPECT_THROW(sig(), std::bad_function_call);
}

int g_plain_calls{0};
void PlainSlot(int n) { g_plain_calls += n; }

TEST(KzqSignals, PlainFunctionSlot)
{
    kzqsignals::signal<void(int)> sig;
    g_plain_calls = 0;
    auto conn{sig.attach_slot(PlainSlot)};
    auto conn2{sig.attach_slot(&PlainSlot)};
    sig(5);
    EXPECT_EQ(g_plain_calls, 10);
}

TEST(KzqSignals, ConnectionHandles)
{
    VoidSignal sig;
    int calls{0};
    auto original{sig.attach_slot([&] { ++calls; })};
    kzqsignals::connection moved{std::move(original)};
    original.disconnect(); // moved from: refers to nothing
    sig();
    EXPECT_EQ(calls, 1);

    kzqsignals::connection empty;
    empty.disconnect();

    moved.disconnect();
    moved.disconnect();
    sig();
    EXPECT_EQ(calls, 1);
}

TEST(KzqSignals, DisconnectAfterSignalIsGone)
{
    kzqsignals::connection conn;
    {
        VoidSignal sig;
        conn = sig.attach_slot([] {});
    }
    conn.disconnect();
}

// Each slot receives the arguments afresh: a conversion runs once per slot
// called, and a by-value parameter never sees a moved-from argument.
struct Target {
    std::string text;
};
struct Source {
    std::string text;
    std::shared_ptr<int> conversions{std::make_shared<int>(0)};
    operator Target() const
    {
        ++*conversions;
        return Target{text};
    }
};

TEST(KzqSignals, ArgumentsAreConvertedForEachSlot)
{
    kzqsignals::signal<void(const Target&)> sig;
    std::vector<std::string> seen;
    auto a{sig.attach_slot([&](const Target& t) { seen.push_back(t.text); })};
    auto b{sig.attach_slot([&](const Target& t) { seen.push_back(t.text); })};
    auto c{sig.attach_slot([&](const Target& t) { seen.push_back(t.text); })};
    b.disconnect();
    const Source source{"hello"};
    sig(source);
    EXPECT_EQ(*source.conversions, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", "hello"}));
}

TEST(KzqSignals, RvalueArgumentReachesEverySlotWhole)
{
    kzqsignals::signal<void(std::string)> sig;
    std::vector<std::string> seen;
    auto a{sig.attach_slot([&](std::string s) { seen.push_back(std::move(s)); })};
    auto b{sig.attach_slot([&](std::string s) { seen.push_back(std::move(s)); })};
    sig(std::string(40, 'x'));
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(40, 'x'), std::string(40, 'x')}));
}

// A translatable literal passed to a signal of messages becomes a message for
// each slot, translated anew each time.
TEST(KzqSignals, TranslatableLiteralBecomesMessagePerSlot)
{
    int translations{0};
    const TranslationFunction translate{[&](const char* text) {
        ++translations;
        return std::string{"<"} + text + ">";
    }};
    const TranslatableLiteral literal{"Disk space is low!", &translate};

    kzqsignals::signal<bool(const bilingual_str&, const std::string&, unsigned int), kzqsignals::any_of> question;
    std::vector<bilingual_str> messages;
    std::vector<unsigned int> styles;
    auto a{question.attach_slot([&](const bilingual_str& msg, const std::string&, unsigned int style) {
        messages.push_back(msg);
        styles.push_back(style);
        return false;
    })};
    auto b{question.attach_slot([&](const bilingual_str& msg, const std::string&, unsigned int style) {
        messages.push_back(msg);
        styles.push_back(style);
        return true;
    })};
    EXPECT_TRUE(question(literal, "details", 4u));
    EXPECT_EQ(translations, 2);
    const bilingual_str expected{"Disk space is low!", "<Disk space is low!>"};
    EXPECT_EQ(messages, (std::vector<bilingual_str>{expected, expected}));
    EXPECT_EQ(styles, (std::vector<unsigned int>{4, 4}));

    kzqsignals::signal<void(const std::string&)> init_message;
    std::vector<std::string> texts;
    auto c{init_message.attach_slot([&](const std::string& text) { texts.push_back(text); })};
    init_message(literal);
    EXPECT_EQ(texts, (std::vector<std::string>{"<Disk space is low!>"}));
    EXPECT_EQ(translations, 3);

    // Without a translation function both halves are the literal.
    const TranslatableLiteral plain{"Loading banlist...", nullptr};
    messages.clear();
    kzqsignals::signal<void(const bilingual_str&, unsigned int)> message;
    auto d{message.attach_slot([&](const bilingual_str& msg, unsigned int) { messages.push_back(msg); })};
    message(plain, 0u);
    EXPECT_EQ(messages, (std::vector<bilingual_str>{{"Loading banlist...", "Loading banlist..."}}));
}

TEST(KzqSignals, SlotMayEmitTheSameSignal)
{
    kzqsignals::signal<void(int)> sig;
    std::vector<int> depths;
    auto conn{sig.attach_slot([&](int depth) {
        depths.push_back(depth);
        if (depth < 3) sig(depth + 1);
    })};
    sig(0);
    EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 3}));
}

// Disconnecting a slot that is running on another thread does not wait for it.
TEST(KzqSignals, DisconnectDoesNotWaitForRunningSlot)
{
    VoidSignal sig;
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future{release.get_future().share()};
    std::atomic<int> calls{0};
    auto conn{sig.attach_slot([&] {
        ++calls;
        entered.set_value();
        release_future.wait();
    })};
    std::thread emitter{[&] { sig(); }};
    entered.get_future().wait();
    conn.disconnect(); // returns while the slot is blocked
    EXPECT_TRUE(sig.empty());
    release.set_value();
    emitter.join();
    sig();
    EXPECT_EQ(calls.load(), 1);
}

// Emissions from several threads at once each call the slots in connection
// order on their own thread.
TEST(KzqSignals, ConcurrentEmissionsKeepOrderPerThread)
{
    constexpr int SLOTS{5};
    constexpr int THREADS{4};
    constexpr int ROUNDS{500};
    kzqsignals::signal<void(std::vector<int>&)> sig;
    std::vector<kzqsignals::connection> conns;
    for (int i = 0; i < SLOTS; ++i) {
        conns.push_back(sig.attach_slot([i](std::vector<int>& order) { order.push_back(i); }));
    }
    std::atomic<bool> ordered{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < ROUNDS; ++r) {
                std::vector<int> order;
                sig(order);
                if (order != std::vector<int>{0, 1, 2, 3, 4}) ordered = false;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ordered.load());
}

// Connecting, disconnecting and emitting from several threads at once.
TEST(KzqSignals, ConcurrentConnectDisconnectEmit)
{
    VoidSignal sig;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread emitter{[&] {
        while (!stop) sig();
    }};
    std::vector<std::thread> changers;
    for (int t = 0; t < 3; ++t) {
        changers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                auto conn{sig.attach_slot([&] { ++calls; })};
                conn.disconnect();
            }
        });
    }
    for (auto& t : changers) t.join();
    stop = true;
    emitter.join();
    EXPECT_TRUE(sig.empty());
    const int before{calls.load()};
    sig();
    EXPECT_EQ(calls.load(), before);
}

} // namespace
