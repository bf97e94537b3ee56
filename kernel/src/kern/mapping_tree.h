// The mapping tree of one frame: its nodes in pre-order, each node's
// descendants directly behind it with greater depths. Depth-0 nodes are
// children of the tree's owner, which has no node of its own.
#pragma once

#include "mapping.h"
#include "panic.h"
#include "switch_lock.h"
#include "types.h"

class Ram_quota;

// One frame of a tree map; zero-filled memory is an empty, free frame.
struct Mapdb_frame
{
  Mapping *head;
  Switch_lock lock;

  // Locks are taken only while the kernel runs. True when this call
  // acquired the lock (and must release it). Inline: a page fault takes
  // three.
  bool acquire() { return kernel_running && lock.lock() == Switch_lock::Locked; }
  void release(bool acquired)
  {
    if (acquired)
      lock.unlock();
  }
  bool has_mappings() const { return head; }
};

static_assert(sizeof(Mapdb_frame) == 2 * sizeof(Mword), "a frame is two words");

class Mapping_tree
{
public:
  // The link that designates a node: a node's next field or the frame's
  // head. Null stands for the owner, which designates no node.
  typedef Mapping **Position;

  static Mapping *node(Position p) { return p ? *p : nullptr; }
  static int depth(Position p) { return p ? int((*p)->depth()) : -1; }

  // The parent's first child (behind the parent's submap node); the
  // position of the new node, or null without quota, memory or depth.
  static Position insert_child(Mapdb_frame *f, Ram_quota *q, Position parent);
  // A node directly behind the one that p designates (at the head for a
  // null p); its fields are left clear for the caller.
  static Position insert_submap_node(Mapdb_frame *f, Ram_quota *q, Position p);
  // Unlinks and frees the designated node; p then designates the next.
  static Position erase(Mapdb_frame *f, Ram_quota *q, Position p);
  // Frees every node, each charge back where it was made. Submaps must be
  // gone before.
  static void free_all(Mapdb_frame *f, Mem_space *owner);

  // The 12-byte node cache; once, before the first node.
  static void init();
};
