/*
 * Checks the bound of RecentlySeen: which key goes when a new one arrives at a full list, how the
 * caller gets the value let go, and that clear() visits the values before dropping them.
 */
#include "gustwick/platform/recently_seen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gustwick::platform {
namespace {

TEST(RecentlySeen, KeepsOnlyTheKeysHeardMostRecentlyAndHandsOverTheOldest) {
    RecentlySeen<int, std::string> seen(3);
    std::vector<std::string> let_go;
    // Keys 1 to 3 fill the list; 4 then lets go of 1, and 5 of 2.
    for (int key = 1; key <= 5; ++key) {
        std::optional<std::string> gone;
        seen.heard(key, &gone) = "device " + std::to_string(key);
        if (gone) let_go.push_back(*gone);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(let_go, (std::vector<std::string>{"device 1", "device 2"}));
    EXPECT_EQ(seen.find(2), nullptr);
    ASSERT_NE(seen.find(3), nullptr);
    EXPECT_EQ(*seen.find(3), "device 3");

    // Heard again, 3 is the most recent: the next new key lets 4 go. A
    // look-up does not count as hearing it.
    EXPECT_EQ(seen.heard(3), "device 3");
    seen.find(4);
    std::optional<std::string> gone;
    seen.heard(6, &gone);
    EXPECT_EQ(gone, "device 4");
    EXPECT_NE(seen.find(3), nullptr);
    EXPECT_NE(seen.find(5), nullptr);
}

TEST(RecentlySeen, IsBoundedByDefaultAndClearsThroughTheCaller) {
    RecentlySeen<int, int> seen;
    for (int key = 0; key < 5000; ++key) seen.heard(key) = key;
    EXPECT_EQ(seen.size(), seen_capacity);
    // Of the keys 0 to 4999 the last 1024 stay, 3976 to 4999, so 3975 is the newest one let go.
    EXPECT_EQ(seen.find(5000 - static_cast<int>(seen_capacity) - 1), nullptr);
    long sum = 0;
    seen.clear([&](int value) { sum += value; });
    EXPECT_EQ(seen.size(), 0u);
    EXPECT_GT(sum, 0);
    // A capacity of 0 is raised to 1, so there is room for the entry that heard() returns.
    RecentlySeen<int, int> tiny(0);
    tiny.heard(1);
    tiny.heard(2);
    EXPECT_EQ(tiny.size(), 1u);
}

}  // namespace
}  // namespace gustwick::platform
