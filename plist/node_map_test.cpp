#include "plist/node_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/test_allocation_failure.h"

namespace {

// Walks a subtree and checks every structural rule: order against the
// bounds inherited from above, parent and link agreeing with the field
// that refers to each entry, heights, and balance. Appends the keys in
// order. Returns the subtree's levels (height + 1, 0 for none).
int32_t check_subtree(NodeMapEntry* entry, NodeMapEntry* parent, NodeMapEntry** field,
                      const char* lower, const char* upper, std::vector<std::string>& keys) {
  if (!entry) return 0;
  EXPECT_EQ(entry->parent, parent) << "key " << entry->key;
  EXPECT_EQ(entry->link, field) << "key " << entry->key;
  EXPECT_EQ(*entry->link, entry) << "key " << entry->key;
  if (lower) {
    EXPECT_GT(std::strcmp(entry->key, lower), 0) << "key " << entry->key;
  }
  if (upper) {
    EXPECT_LT(std::strcmp(entry->key, upper), 0) << "key " << entry->key;
  }
  const int32_t left = check_subtree(entry->left, entry, &entry->left, lower, entry->key, keys);
  keys.emplace_back(entry->key);
  const int32_t right = check_subtree(entry->right, entry, &entry->right, entry->key, upper, keys);
  EXPECT_EQ(entry->height, std::max(left, right)) << "key " << entry->key;
  EXPECT_LE(std::abs(right - left), 1) << "key " << entry->key;
  return std::max(left, right) + 1;
}

// The keys of a map in order, after checking its invariants.
std::vector<std::string> checked_keys(NodeMap* map) {
  std::vector<std::string> keys;
  check_subtree(map->root, nullptr, &map->root, nullptr, nullptr, keys);
  return keys;
}

std::vector<std::string> sorted_by_strcmp(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

NodeMapEntry* find_entry(NodeMap* map, const char* key) {
  NodeMapEntry* cur = map->root;
  while (cur) {
    const int order = std::strcmp(key, cur->key);
    if (order == 0) return cur;
    cur = order < 0 ? cur->left : cur->right;
  }
  return nullptr;
}

TEST(NodeMap, FirstInsertionBecomesRootWithHeightZero) {
  NodeMapHandle map = node_map_new(8);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->value_size, 8);
  EXPECT_EQ(map->root, nullptr);
  void* slot = node_map_slot(map.get(), "only", NODE_MAP_CREATE);
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(map->root, nullptr);
  EXPECT_STREQ(map->root->key, "only");
  EXPECT_EQ(map->root->height, 0);
  EXPECT_EQ(map->root->parent, nullptr);
  EXPECT_EQ(map->root->link, &map->root);
  EXPECT_EQ(slot, node_map_value(map->root));
}

TEST(NodeMap, NegativeValueSizeIsRefused) { EXPECT_FALSE(node_map_new(-1)); }

TEST(NodeMap, FreeIgnoresNull) { node_map_free(nullptr); }

TEST(NodeMap, FlagsDecideBetweenLookupAndInsertion) {
  struct Case {
    const char* key;
    uint32_t flags;
    bool slot;      // a slot comes back
    bool inserted;  // the map gained the key
  };
  // The map holds "b" (value 0x5A) before every case.
  const Case kCases[] = {
      {"b", 0, false, false},
      {"b", NODE_MAP_CREATE, false, false},
      {"b", NODE_MAP_EXISTING, true, false},
      {"b", NODE_MAP_CREATE | NODE_MAP_EXISTING, true, false},
      {"a", 0, false, false},
      {"a", NODE_MAP_CREATE, true, true},
      {"a", NODE_MAP_EXISTING, false, false},
      {"a", NODE_MAP_CREATE | NODE_MAP_EXISTING, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " flags " + std::to_string(c.flags));
    NodeMapHandle map = node_map_new(4);
    auto* b = static_cast<unsigned char*>(node_map_slot(map.get(), "b", NODE_MAP_CREATE));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x5A, 4);

    void* slot = node_map_slot(map.get(), c.key, c.flags);
    EXPECT_EQ(slot != nullptr, c.slot);
    if (c.slot && !c.inserted) {
      EXPECT_EQ(slot, b);
    }
    const std::vector<std::string> want =
        c.inserted ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b"};
    EXPECT_EQ(checked_keys(map.get()), want);
    EXPECT_EQ(b[0], 0x5A);
    EXPECT_EQ(b[3], 0x5A);
  }
}

TEST(NodeMap, NewSlotsAreZeroFilled) {
  for (int32_t size : {0, 1, 8, 13, 64}) {
    SCOPED_TRACE(size);
    NodeMapHandle map = node_map_new(size);
    for (const char* key : {"m", "c", "x", "a"}) {
      auto* slot = static_cast<unsigned char*>(node_map_slot(map.get(), key, NODE_MAP_CREATE));
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % alignof(std::max_align_t), 0u);
      for (int32_t i = 0; i < size; ++i) ASSERT_EQ(slot[i], 0) << "byte " << i;
      std::memset(slot, 0xFF, static_cast<size_t>(size));
    }
  }
}

TEST(NodeMap, KeysSortAsUnsignedBytes) {
  NodeMapHandle map = node_map_new(0);
  const std::vector<std::string> keys = {"b", "ab", "a", "", "B", "A", "\x80", "~", "a\x7f", "aa"};
  for (const std::string& key : keys) {
    ASSERT_NE(node_map_slot(map.get(), key.c_str(), NODE_MAP_CREATE), nullptr);
  }
  const std::vector<std::string> want = {"", "A", "B", "a", "aa", "ab", "a\x7f", "b", "~", "\x80"};
  EXPECT_EQ(checked_keys(map.get()), want);
  // Keys differing only in case are distinct entries.
  EXPECT_NE(node_map_slot(map.get(), "A", NODE_MAP_EXISTING),
            node_map_slot(map.get(), "a", NODE_MAP_EXISTING));
}

TEST(NodeMap, SevenKeysInEitherOrderGiveThePerfectTree) {
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    NodeMapHandle map = node_map_new(8);
    std::string keys = "abcdefg";
    if (!ascending) std::reverse(keys.begin(), keys.end());
    for (char c : keys) {
      const char key[2] = {c, '\0'};
      ASSERT_NE(node_map_slot(map.get(), key, NODE_MAP_CREATE), nullptr);
      checked_keys(map.get());
    }
    NodeMapEntry* root = map->root;
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->key, "d");
    EXPECT_EQ(root->height, 2);
    ASSERT_TRUE(root->left && root->right);
    EXPECT_STREQ(root->left->key, "b");
    EXPECT_STREQ(root->right->key, "f");
    const NodeMapEntry* leaves[] = {root->left->left, root->left->right, root->right->left,
                                    root->right->right};
    const char* const kLeafKeys[] = {"a", "c", "e", "g"};
    for (int i = 0; i < 4; ++i) {
      ASSERT_NE(leaves[i], nullptr);
      EXPECT_STREQ(leaves[i]->key, kLeafKeys[i]);
      EXPECT_EQ(leaves[i]->height, 0);
    }
  }
}

// Many random insertion orders, with repeated keys among them. The tree is
// checked after every insertion, and every slot must keep its address and
// the value written into it through all later rotations.
TEST(NodeMap, RandomInsertionOrdersKeepEveryInvariant) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int count = 1 + static_cast<int>(random() % 300);
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
      // Short keys over a small alphabet give prefixes and repeats.
      std::string key(random() % 4, ' ');
      for (char& c : key) c = "aAb\x80z"[random() % 5];
      keys.push_back(key);
    }
    NodeMapHandle map = node_map_new(static_cast<int32_t>(sizeof(int)));
    std::vector<std::pair<std::string, int*>> slots;
    for (int i = 0; i < count; ++i) {
      void* existing = node_map_slot(map.get(), keys[i].c_str(), NODE_MAP_EXISTING);
      void* slot = node_map_slot(map.get(), keys[i].c_str(), NODE_MAP_CREATE);
      ASSERT_EQ(slot == nullptr, existing != nullptr);
      if (slot) {
        std::memcpy(slot, &i, sizeof i);
        slots.emplace_back(keys[i], static_cast<int*>(slot));
      }
      std::vector<std::string> inserted(keys.begin(), keys.begin() + i + 1);
      ASSERT_EQ(checked_keys(map.get()), sorted_by_strcmp(inserted));
      if (testing::Test::HasFailure()) return;
    }
    for (const auto& [key, address] : slots) {
      void* found = node_map_slot(map.get(), key.c_str(), NODE_MAP_EXISTING);
      ASSERT_EQ(found, address);
      int value;
      std::memcpy(&value, found, sizeof value);
      EXPECT_EQ(keys[static_cast<size_t>(value)], key);
      // The first insertion of a key set it; repeats never overwrote it.
      EXPECT_EQ(std::find(keys.begin(), keys.end(), key) - keys.begin(), value);
    }
  }
}

// A long run in order is the worst case for an unbalanced tree. The height
// stays within the AVL bound and freeing needs no deep recursion.
TEST(NodeMap, LargeSequentialMapStaysShallow) {
  constexpr int kCount = 200000;
  NodeMapHandle map = node_map_new(8);
  char key[16];
  for (int i = 0; i < kCount; ++i) {
    std::snprintf(key, sizeof key, "%08d", i);
    ASSERT_NE(node_map_slot(map.get(), key, NODE_MAP_CREATE), nullptr);
  }
  const double bound = 1.4405 * std::log2(kCount + 2) - 0.3277;
  EXPECT_LE(map->root->height, static_cast<int32_t>(bound));
  EXPECT_EQ(checked_keys(map.get()).size(), static_cast<size_t>(kCount));
}

// Either allocation of an insertion may fail: the key copy or the entry.
// Nothing is linked then, and the map works on as before.
TEST(NodeMap, FailedInsertionLeavesTheMapAsItWas) {
  for (int64_t failing : {0, 1}) {
    SCOPED_TRACE(failing == 0 ? "key copy fails" : "entry fails");
    NodeMapHandle map = node_map_new(8);
    for (const char* key : {"d", "b", "f", "a"}) {
      ASSERT_NE(node_map_slot(map.get(), key, NODE_MAP_CREATE), nullptr);
    }
    void* slot_b = node_map_slot(map.get(), "b", NODE_MAP_EXISTING);
    {
      AllocationFailure failure(failing);
      EXPECT_EQ(node_map_slot(map.get(), "c", NODE_MAP_CREATE | NODE_MAP_EXISTING), nullptr);
      EXPECT_EQ(failure.seen(), failing + 1);
    }
    EXPECT_EQ(checked_keys(map.get()), (std::vector<std::string>{"a", "b", "d", "f"}));
    EXPECT_EQ(find_entry(map.get(), "c"), nullptr);
    EXPECT_EQ(node_map_slot(map.get(), "c", NODE_MAP_EXISTING), nullptr);
    EXPECT_NE(node_map_slot(map.get(), "c", NODE_MAP_CREATE), nullptr);
    EXPECT_EQ(node_map_slot(map.get(), "b", NODE_MAP_EXISTING), slot_b);
    EXPECT_EQ(checked_keys(map.get()), (std::vector<std::string>{"a", "b", "c", "d", "f"}));
  }
}

TEST(NodeMap, CreationFailsWhenMemoryRunsOut) {
  AllocationFailure failure(0);
  EXPECT_FALSE(node_map_new(8));
}

}  // namespace
