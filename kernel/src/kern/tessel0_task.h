// The root pager's task: its memory space stands for all physical memory,
// mapped 1:1 as far as the kernel's look-ups go, and is the root of every
// mapping tree. The kernel resolves its threads' page faults itself.
// Also the factory's VM objects: tasks without kernel-user pages.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "task.h"

class Tessel0_task : public Task
{
public:
  // What the physical memory at an address is, by the KIP's descriptors.
  // The kernel info page lies in the kernel's reserved memory but is the
  // root pager's to read.
  enum Kind { Ram, Device, Reserved, Mixed, Info_page };

  // Learns the kinds of memory afresh: the descriptors are final by now.
  explicit Tessel0_task(Ram_quota *q);

  Address virt_to_phys(Address va) override { return va; }
  Mword map_max_address() const override { return Map_max_pages; }
  // Every page reads as mapped in the largest block that holds only one
  // kind of memory, except the kernel's reserved ranges, which are
  // holes; RAM is cacheable, everything else device memory. phys and
  // order are always written.
  bool v_lookup(Vpage virt, Phys_addr *phys, unsigned *order, Attr *attr) override;
  bool is_identity_space() const override { return true; }

  // A page fault of one of the root pager's threads, without any IPC:
  // true when the access can be restarted.
  bool resolve_fault(Address pfa);

  // The kind of [first page, + count pages).
  static Kind classify(Vpage first, Mword count);
  // The kind of the page at v and the largest page order around it that
  // holds only that kind.
  static Kind page_kind(Vpage v, unsigned *order);

  // The task from the task cache with its tables and the kernel-user
  // pages (start-up adds its UTCB page); null when refused.
  static Tessel0_task *create(Ram_quota *q);
};

static_assert(sizeof(Tessel0_task) == sizeof(Task), "lives in the task cache");

// The factory's create function for "vm" (label -16): a task without the
// kernel's pages and without kernel-user memory. Null with *err = 12.
Kobject *create_vm_object(Ram_quota *q, Mem_space *space, Zv::Msg_tag tag, Zv::Utcb *utcb,
                          int *err);
