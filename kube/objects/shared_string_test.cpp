#include "kube/objects/shared_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ds::kube {
namespace {

TEST(SharedStringTest, HoldsAnyTextInlineOrInABlock) {
  const std::string withNul("a\0b", 3);
  for (const std::string& text : {std::string(), std::string("v1"), std::string("1234567"),
                                  std::string("12345678"), std::string(300, 'x'), withNul}) {
    for (bool pooled : {false, true}) {
      SharedString s = pooled ? SharedString::interned(text) : SharedString(text);
      EXPECT_EQ(s.view(), text);
      EXPECT_EQ(s.size(), text.size());
      EXPECT_EQ(s.empty(), text.empty());
      SharedString copy = s;
      SharedString moved = std::move(copy);
      EXPECT_EQ(moved, s);
      EXPECT_EQ(moved.str(), text);
      // Inline strings (up to seven bytes) never use the pool.
      EXPECT_EQ(s.isInterned(), pooled && text.size() > 7) << text;
    }
  }
}

TEST(SharedStringTest, ComparesByContentWithEveryStringForm) {
  const SharedString a("persistentvolume"), b = SharedString::interned("persistentvolume");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "persistentvolume");
  EXPECT_EQ("persistentvolume", a);
  EXPECT_EQ(a, std::string("persistentvolume"));
  EXPECT_EQ(std::string_view("persistentvolume"), a);
  EXPECT_NE(a, SharedString("persistentvolumes"));
  EXPECT_LT(SharedString("a"), SharedString("b"));
  EXPECT_EQ(a + "/x", "persistentvolume/x");
  EXPECT_EQ(format("%s %q", a, SharedString("v1")), "persistentvolume \"v1\"");
}

TEST(SharedStringTest, EqualInternedStringsShareOneBlockThatGoesWithItsLastUser) {
  const size_t before = internedStringCount();
  // A thread of its own, so that its cache of recent strings ends with it.
  std::vector<SharedString> kept;
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) kept.push_back(SharedString::interned("team-alpha/storage"));
    kept.push_back(SharedString::interned("another repeated value"));
  }).join();
  EXPECT_EQ(internedStringCount(), before + 2);
  EXPECT_EQ(kept[0].data(), kept[999].data());  // one block for the 1,000 copies
  EXPECT_EQ(kept[0].ownedHeapBytes(), 0u);
  kept.resize(1);
  EXPECT_EQ(internedStringCount(), before + 1);
  kept.clear();
  EXPECT_EQ(internedStringCount(), before);
}

// Threads intern, copy and drop the same strings at once: the count of each block must stay right
// (TSan and ASan builds check the last drop against a concurrent lookup).
TEST(SharedStringTest, ConcurrentInterningAndDropping) {
  const size_t before = internedStringCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        SharedString s = SharedString::interned("shared-value-" + std::to_string(i % 7));
        SharedString copy = s;
        if ((i + t) % 3 == 0) copy = SharedString::interned("other-value-" + std::to_string(i % 5));
        ASSERT_FALSE(copy.empty());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(internedStringCount(), before);
}

}  // namespace
}  // namespace ds::kube
