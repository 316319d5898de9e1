// node_map.h - an ordered map from NUL-terminated strings to value areas of
// one fixed size, kept as a height-balanced (AVL) tree.
//
// Callers get the address of an entry's value area (its slot) and read or
// write the value there themselves. Entries are never moved or removed one
// by one, so a slot stays valid, at the same address, until the map is
// freed. Keys compare with strcmp (unsigned bytes; a prefix sorts first).
//
// The property-list reader keeps one map per document, from the value of an
// "ID" attribute to the element that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Flags of node_map_slot; they may be combined.
constexpr uint32_t NODE_MAP_CREATE = 1;    // insert the key when it is absent
constexpr uint32_t NODE_MAP_EXISTING = 2;  // answer the key when it is present

// One entry: these fields, followed in the same allocation by the value
// area (see node_map_value). The key copy is a second allocation.
struct NodeMapEntry {
  int32_t height;        // 0 without children, else 1 + the taller child's
  NodeMapEntry* left;    // keys that sort before `key`
  NodeMapEntry* right;   // keys that sort after `key`
  NodeMapEntry* parent;  // none for the root
  NodeMapEntry** link;   // the field that refers to this entry: the
                         // parent's left or right, or the map's root
  char* key;             // owned copy
};

// The value area starts at this offset in an entry's allocation, aligned
// for any scalar type.
constexpr size_t kNodeMapValueOffset = (sizeof(NodeMapEntry) + alignof(std::max_align_t) - 1) /
                                       alignof(std::max_align_t) * alignof(std::max_align_t);

struct NodeMap {
  int32_t value_size;  // bytes in every entry's value area
  NodeMapEntry* root;  // none while the map is empty
};

// Releases every entry (key copy, then the entry), then the map itself.
// Walks the tree without recursion. Null is ignored. The map does not own
// what its values refer to.
void node_map_free(NodeMap* map);

struct NodeMapFree {
  void operator()(NodeMap* map) const { node_map_free(map); }
};
using NodeMapHandle = std::unique_ptr<NodeMap, NodeMapFree>;

// A new, empty map whose entries carry `value_size` bytes each. None when
// memory runs out or when `value_size` is negative.
NodeMapHandle node_map_new(int32_t value_size);

// The slot of `key`, or null:
//   key present: the entry's slot if NODE_MAP_EXISTING is set, else null
//                (the stored value stays as it was);
//   key absent:  a new entry with a zero-filled slot if NODE_MAP_CREATE is
//                set, else null (the map is unchanged).
// The key is copied. When memory runs out the result is null and the map
// is left exactly as it was (no entry without a key).
void* node_map_slot(NodeMap* map, const char* key, uint32_t flags);

// The value area of an entry (what node_map_slot hands out).
inline void* node_map_value(NodeMapEntry* entry) {
  return reinterpret_cast<unsigned char*>(entry) + kNodeMapValueOffset;
}
