#include "plist/node_map.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The levels of the subtree under an entry: its height plus one, 0 for none.
int32_t subtree_levels(const NodeMapEntry* entry) { return entry ? entry->height + 1 : 0; }

int32_t balance_of(const NodeMapEntry* entry) {
  return subtree_levels(entry->right) - subtree_levels(entry->left);
}

void update_height(NodeMapEntry* entry) {
  entry->height = std::max(subtree_levels(entry->left), subtree_levels(entry->right));
}

// q, a child of p, takes p's place; p becomes q's child on the other side.
// The field that referred to p is re-pointed through p's `link`, so no one
// needs to know on which side p hangs.
void rotate_up(NodeMapEntry* q) {
  NodeMapEntry* p = q->parent;
  q->parent = p->parent;
  q->link = p->link;
  *q->link = q;
  if (p->left == q) {
    p->left = q->right;
    if (p->left) {
      p->left->parent = p;
      p->left->link = &p->left;
    }
    q->right = p;
    p->parent = q;
    p->link = &q->right;
  } else {
    p->right = q->left;
    if (p->right) {
      p->right->parent = p;
      p->right->link = &p->right;
    }
    q->left = p;
    p->parent = q;
    p->link = &q->left;
  }
  update_height(p);
  update_height(q);
}

// Restores balance and heights from a new leaf up to the root. The walk
// always reaches the root.
void rebalance(NodeMapEntry* cur) {
  for (;;) {
    const int32_t balance = balance_of(cur);
    if (balance < -1) {
      NodeMapEntry* left = cur->left;
      if (balance_of(left) > 0) rotate_up(left->right);
      rotate_up(cur->left);
      cur = cur->parent;  // the new top of this subtree, its height already set
    } else if (balance > 1) {
      NodeMapEntry* right = cur->right;
      if (balance_of(right) < 0) rotate_up(right->left);
      rotate_up(cur->right);
      cur = cur->parent;
    }
    cur = cur->parent;
    if (!cur) return;
    update_height(cur);
  }
}

// An entry for `key`, zero-filled with a value of `value_size` bytes and a
// copy of the key, linked to nothing; null when memory runs out. Both
// allocations are made before the caller links anything, so running out of
// memory leaves the map untouched.
NodeMapEntry* new_entry(const char* key, int32_t value_size) {
  const size_t key_size = std::strlen(key) + 1;
  char* key_copy = new (std::nothrow) char[key_size];
  if (!key_copy) return nullptr;
  const size_t entry_size = kNodeMapValueOffset + static_cast<size_t>(value_size);
  void* block = ::operator new(entry_size, std::nothrow);
  if (!block) {
    delete[] key_copy;
    return nullptr;
  }
  std::memset(block, 0, entry_size);
  std::memcpy(key_copy, key, key_size);
  auto* entry = new (block) NodeMapEntry{};
  entry->key = key_copy;
  return entry;
}

void free_entry(NodeMapEntry* entry) {
  delete[] entry->key;
  ::operator delete(entry);
}

}  // namespace

NodeMapHandle node_map_new(int32_t value_size) {
  if (value_size < 0) return nullptr;
  NodeMap* map = new (std::nothrow) NodeMap{value_size, nullptr};
  return NodeMapHandle(map);
}

void* node_map_slot(NodeMap* map, const char* key, uint32_t flags) {
  NodeMapEntry** field = &map->root;
  NodeMapEntry* parent = nullptr;
  while (NodeMapEntry* cur = *field) {
    const int order = std::strcmp(key, cur->key);
    if (order == 0) return (flags & NODE_MAP_EXISTING) ? node_map_value(cur) : nullptr;
    parent = cur;
    field = order < 0 ? &cur->left : &cur->right;
  }
  if (!(flags & NODE_MAP_CREATE)) return nullptr;
  NodeMapEntry* entry = new_entry(key, map->value_size);
  if (!entry) return nullptr;
  entry->parent = parent;
  entry->link = field;
  *field = entry;
  rebalance(entry);
  return node_map_value(entry);
}

void node_map_free(NodeMap* map) {
  if (!map) return;
  // Post-order without a stack: descend to a leaf, free it and unhook it
  // from its parent, then carry on from the parent.
  NodeMapEntry* cur = map->root;
  while (cur) {
    if (cur->left) {
      cur = cur->left;
    } else if (cur->right) {
      cur = cur->right;
    } else {
      NodeMapEntry* parent = cur->parent;
      *cur->link = nullptr;
      free_entry(cur);
      cur = parent;
    }
  }
  delete map;
}
