// A region map: the address-space manager of one program and the pager
// of its threads. Regions say which dataspace backs which range of the
// program's addresses; areas are reservations that regions go into only
// when asked to. Both are balanced trees of non-overlapping ranges.
#pragma once

#include <stdint.h>

#include <zv/rm_protocol.h>

#include "avl_tree.h"
#include "server_object.h"
#include "weak_ref.h"

namespace Kiv {

class Dataspace;

class Region_map : public Server_object
{
public:
  // Attach, reserve and region flags.
  enum : uint32_t
  {
    F_rights = Zv::Rm::Rights,
    F_caching = Zv::Rm::Caching,
    F_detach_clear = Zv::Rm::Detach_clear,
    F_refused = Zv::Rm::Refused,
    F_reserved = Zv::Rm::Reserved,
    F_search = Zv::Rm::Search,
    F_in_area = Zv::Rm::In_area,
  };

  // Detach flags, and the result bits of a detach.
  enum : uint32_t
  {
    D_whole = Zv::Rm::Detach_whole,
    D_keep = Zv::Rm::Detach_keep,
    R_removed = Zv::Rm::Removed, R_shrunk = Zv::Rm::Shrunk, R_split = Zv::Rm::Split,
    R_more = Zv::Rm::More,
  };

  enum : uint32_t { Page = 0x1000 };

  struct Node : cxx::Avl_tree_node
  {
    uint32_t start;
    uint32_t end;                       // inclusive
    uint64_t offset;                    // of start in the dataspace
    cxx::Weak_ref<Dataspace> ds;
    uint32_t client;
    uint16_t flags;

    Node(uint32_t s, uint32_t e, uint32_t f, Dataspace *d, uint64_t off, uint32_t c);
    ~Node();
    // Null when the dataspace is gone or there never was one.
    Dataspace *dataspace() const;
  };

  using Range_traits = cxx::Avl_range_traits<Node>;
  using Tree = cxx::Avl_tree<Node, Range_traits>;

  // What a detach took out: [start, start + size), and the client word of
  // a removed region (-2048 when the region stayed in part).
  struct Detached
  {
    uint32_t start, size, client;
  };

  // The user address space start-up found, an area over every reserved
  // virtual range of the kernel info page and one over page 0.
  Region_map();
  // The nodes go; dataspaces and the program's mappings stay.
  ~Region_map() override;

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
  unsigned buffer_demand() const override { return 1; }

  // The operations of the protocol, for the loader too. *addr comes in
  // as the wish and goes out as the address; 0 or the error code.
  long attach(uint32_t *addr, uint32_t size, uint32_t flags, Dataspace *ds, uint64_t offset,
              unsigned align, uint32_t client = 0);
  // The result bits or -2; d tells what was taken out.
  long detach(uint32_t addr, uint32_t size, uint32_t flags, Detached *d);
  long reserve_area(uint32_t *addr, uint32_t size, uint32_t flags, unsigned align);
  long free_area(uint32_t addr);
  // The lowest address from addr, aligned to 2^align, where size bytes
  // up to end meet no region (and, without F_in_area, no area); -1 when
  // there is none.
  int64_t find_free(uint32_t addr, uint32_t end, uint32_t size, unsigned align,
                    uint32_t flags) const;

  // The answer to a page fault at the fault word pf (address and kind
  // bits) from pc: one map item in the UTCB, or an error label.
  Zv::Msg_tag page_fault(uint32_t pf, uint32_t pc, Zv::Utcb *u);

  Tree const &regions() const { return _regions; }
  Tree const &areas() const { return _areas; }
  uint32_t start() const { return _start; }
  uint32_t end() const { return _end; }

private:
  Node *new_node(uint32_t s, uint32_t e, uint32_t f, Dataspace *d, uint64_t off, uint32_t c);
  // A new node over [s, e] in the tree: 0, or -99 without memory or
  // where it would overlap.
  long insert_node(Tree &t, uint32_t s, uint32_t e, uint32_t f, Dataspace *d = nullptr,
                   uint64_t off = 0, uint32_t c = 0);
  static void free_node(Node *n);
  // The first node of the tree that overlaps [s, e], or null.
  static Node *first_overlap(Tree const &t, uint32_t s, uint32_t e);

  Zv::Msg_tag rm_dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u);
  Zv::Msg_tag list(Tree const &t, uint32_t addr, Zv::Utcb *u) const;

  Tree _regions;
  Tree _areas;
  uint32_t _start;
  uint32_t _end;
};

}
