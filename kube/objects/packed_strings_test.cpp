#include "kube/objects/packed_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ds::kube {
namespace {

using Reference = std::map<std::string, std::string>;

std::vector<std::pair<std::string, std::string>> entries(const StringMap& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

std::vector<std::pair<std::string, std::string>> entries(const Reference& m) {
  return {m.begin(), m.end()};
}

// Random edits applied to the packed map and to a std::map must leave both with the same entries
// in the same order: covers insertion in the middle, replacement by longer and shorter values,
// removal, and lengths that need more than one length byte.
TEST(StringMapTest, BehavesLikeAnOrderedMapUnderRandomEdits) {
  std::mt19937 rng(7);
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "b",
                                         "ab",
                                         "pv.kubernetes.io/bound-by",
                                         "z",
                                         "zz",
                                         std::string(300, 'k'),
                                         std::string("n\0ul", 4)};
  auto randomValue = [&] {
    const size_t lengths[] = {0, 1, 15, 16, 127, 128, 129, 20000};
    return std::string(lengths[rng() % 8], static_cast<char>('a' + rng() % 26));
  };
  StringMap packed;
  Reference reference;
  for (int step = 0; step < 2000; ++step) {
    const std::string& key = keys[rng() % keys.size()];
    switch (rng() % 4) {
      case 0: {
        std::string v = randomValue();
        EXPECT_EQ(packed.emplace(key, v), reference.emplace(key, v).second);
        break;
      }
      case 1: {
        std::string v = randomValue();
        packed.set(key, v);
        reference[key] = v;
        break;
      }
      case 2:
        EXPECT_EQ(packed.erase(key), reference.erase(key) == 1);
        break;
      case 3: {
        auto got = packed.get(key);
        auto want = reference.find(key);
        ASSERT_EQ(got.has_value(), want != reference.end());
        if (got) EXPECT_EQ(*got, want->second);
        break;
      }
    }
    ASSERT_EQ(entries(packed), entries(reference)) << "after step " << step;
    ASSERT_EQ(packed.size(), reference.size());
    ASSERT_EQ(packed.empty(), reference.empty());
  }
}

TEST(StringMapTest, ValueTakenFromTheSameMapSurvivesTheEdit) {
  StringMap m{{"a", std::string(40, 'x')}, {"b", "short"}};
  m.set("b", *m.get("a"));  // the view points into the bytes being moved
  m.set("a", *m.get("b"));
  EXPECT_EQ(*m.get("a"), std::string(40, 'x'));
  EXPECT_EQ(*m.get("b"), std::string(40, 'x'));
}

TEST(StringMapTest, ComparesByContentAndFindsThroughIterators) {
  StringMap a{{"y", "2"}, {"x", "1"}};
  StringMap b;
  b.set("x", "1");
  b.set("y", "2");
  EXPECT_EQ(a, b);
  b.set("y", "3");
  EXPECT_FALSE(a == b);
  auto it = a.find("y");
  ASSERT_NE(it, a.end());
  EXPECT_EQ(it->second, "2");
  EXPECT_EQ(a.find("missing"), a.end());
  EXPECT_TRUE(a.contains("x"));
  const StringMap empty;
  EXPECT_EQ(empty.begin(), empty.end());
}

// Random appends and removals on the packed list and on a vector must leave the same items in the
// same order, duplicates and empty strings included.
TEST(StringListTest, BehavesLikeAVectorUnderRandomEdits) {
  std::mt19937 rng(11);
  const std::vector<std::string> items = {"", "kubernetes.io/pv-protection", "ReadWriteOnce",
                                          std::string(200, 'x'), std::string("a\0b", 3)};
  StringList packed;
  std::vector<std::string> reference;
  for (int step = 0; step < 1000; ++step) {
    const std::string& item = items[rng() % items.size()];
    if (rng() % 3 != 0) {
      packed.push_back(item);
      reference.push_back(item);
    } else {
      const size_t before = reference.size();
      std::erase(reference, item);
      EXPECT_EQ(packed.erase(item), before - reference.size());
    }
    ASSERT_EQ(packed.toVector(), reference) << "after step " << step;
    ASSERT_TRUE(packed == reference);
    ASSERT_EQ(packed.size(), reference.size());
    ASSERT_EQ(packed.contains(item),
              std::find(reference.begin(), reference.end(), item) != reference.end());
  }
}

TEST(StringListTest, ItemTakenFromTheSameListSurvivesTheAppend) {
  StringList l{std::string(40, 'y')};
  for (int i = 0; i < 5; ++i) l.push_back(l.front());  // each append may move the bytes viewed
  EXPECT_EQ(l, std::vector<std::string>(6, std::string(40, 'y')));
  EXPECT_FALSE(l == std::vector<std::string>(5, std::string(40, 'y')));
  EXPECT_FALSE(l == std::vector<std::string>(7, std::string(40, 'y')));
}

}  // namespace
}  // namespace ds::kube
