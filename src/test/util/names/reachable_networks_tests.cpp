/*
 * Exercises the registry of reachable networks: it starts with every network, and Add and Remove
 * then change it as a set. One test reads the global registry without changing it, and the others
 * work on local ones, so they don't depend on each other's order. The last test shares one
 * registry between threads.
 */
#include <util/names/reachable_networks.h>

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// NET_MAX is left out, being the bound of the enum and not a network.
const std::unordered_set<Network> ALL_NETWORKS{NET_UNROUTABLE, NET_IPV4,  NET_IPV6,    NET_ONION,
                                               NET_I2P,        NET_CJDNS, NET_INTERNAL};

TEST(ReachableNetworks, GlobalStartsWithEveryNetwork)
{
    EXPECT_EQ(g_reachable_networks.All(), ALL_NETWORKS);
    EXPECT_FALSE(g_reachable_networks.Contains(NET_MAX));
}

TEST(ReachableNetworks, FreshRegistryContainsEveryNetwork)
{
    const ReachableNetworks reachable;
    for (int n = NET_UNROUTABLE; n <= NET_INTERNAL; ++n) {
        EXPECT_TRUE(reachable.Contains(static_cast<Network>(n))) << n;
    }
    EXPECT_FALSE(reachable.Contains(NET_MAX));
    EXPECT_EQ(reachable.All(), ALL_NETWORKS);
}

TEST(ReachableNetworks, RemoveAllThenAddLeavesExactlyThatNetwork)
{
    ReachableNetworks reachable;
    reachable.RemoveAll();
    EXPECT_TRUE(reachable.All().empty());
    reachable.Add(NET_IPV4);
    EXPECT_EQ(reachable.All(), std::unordered_set<Network>{NET_IPV4});
    EXPECT_TRUE(reachable.Contains(NET_IPV4));
    EXPECT_FALSE(reachable.Contains(NET_ONION));
}

TEST(ReachableNetworks, AddTwiceRemoveOnceLeavesItAbsent)
{
    ReachableNetworks reachable;
    reachable.RemoveAll();
    reachable.Add(NET_I2P);
    reachable.Add(NET_I2P);
    // Additions are not counted: after two of them, a single removal is enough.
    reachable.Remove(NET_I2P);
    EXPECT_FALSE(reachable.Contains(NET_I2P));
    EXPECT_TRUE(reachable.All().empty());
}

TEST(ReachableNetworks, RemovingAbsentNetworkChangesNothing)
{
    ReachableNetworks reachable;
    // The first removal makes the network absent, so that the second one is the case under test.
    reachable.Remove(NET_CJDNS);
    const auto before{reachable.All()};
    reachable.Remove(NET_CJDNS);
    EXPECT_EQ(reachable.All(), before);
    auto expected{ALL_NETWORKS};
    expected.erase(NET_CJDNS);
    EXPECT_EQ(before, expected);
}

TEST(ReachableNetworks, AllIsASnapshot)
{
    ReachableNetworks reachable;
    // auto makes this a set of its own, so the changes below don't reach it.
    const auto snapshot{reachable.All()};
    reachable.RemoveAll();
    reachable.Add(NET_ONION);
    EXPECT_EQ(snapshot, ALL_NETWORKS);
    EXPECT_EQ(reachable.All(), std::unordered_set<Network>{NET_ONION});
}

// Writers and readers on several threads: every change is applied whole, and
// the final state is what the last writes made it.
TEST(ReachableNetworks, ConcurrentUse)
{
    ReachableNetworks reachable;
    std::vector<std::thread> threads;
    for (int n = NET_UNROUTABLE; n <= NET_INTERNAL; ++n) {
        // net is captured by value because n moves on while the thread runs. The registry is
        // captured by reference, so it has to outlive the threads, which the joins below ensure.
        threads.emplace_back([&reachable, net = static_cast<Network>(n)] {
            for (int i = 0; i < 2000; ++i) {
                reachable.Remove(net);
                reachable.Add(net);
            }
            // Each writer touches its own network alone, so the end state doesn't depend on
            // scheduling. The odd values 1, 3 and 5 (IPv4, onion, CJDNS) end up removed, and 0, 2,
            // 4 and 6 stay.
            if (net % 2 == 1) reachable.Remove(net);
        });
    }
    threads.emplace_back([&reachable] {
        for (int i = 0; i < 2000; ++i) {
            const auto all{reachable.All()};
            // Which networks a reader sees depends on timing, so the check is just that each one
            // is a valid value.
            for (const Network net : all) ASSERT_TRUE(net >= NET_UNROUTABLE && net <= NET_INTERNAL);
            (void)reachable.Contains(NET_IPV6);
        }
    });
    // The final state is settled once all writers have ended, and a thread still joinable when
    // destroyed would terminate the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(reachable.All(), (std::unordered_set<Network>{NET_UNROUTABLE, NET_IPV6, NET_I2P, NET_INTERNAL}));
}

} // namespace
