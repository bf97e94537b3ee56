// Map, grant and unmap of flexpages between spaces: the dispatch by the
// flexpage's type, and the object (capability) side. The memory side
// belongs to the mapping database and is declared here for the dispatch.
#pragma once

#include <zv/fpage.h>

#include "obj_space.h"
#include "types.h"

class Kobject_interface;
class Mem_space;
class Obj_space;
class Reap_list;
class Task;

namespace Map_util {

// Map results; a non-zero low byte is a failed transfer.
enum : Mword
{
  Map_ok = 0,
  Map_failed = 0x10,                   // IPC error "map failed", shifted as the error word has it
  Nothing_mapped = 0x100,              // a warning was printed
};

// Unmap mask bits.
enum : Mword
{
  Unmap_self = 0x80000000,             // the named space loses the rights too
  Unmap_delete = 0x40000000,           // capabilities with D delete their objects
};

// What task deletion unmaps: the whole space with every right.
enum : Mword { Whole_space_all_rights = 0xfcf, Unmap_all = 0xc0000002 };

// The dispatch; both honour the space capability bits of the tasks.
Mword fpage_map(Task *from, Zv_fpage snd, Task *to, Zv_fpage rcv, Mword snd_base, Reap_list *reap);
Unsigned8 fpage_unmap(Task *space, Zv_fpage fp, Mword mask, Reap_list *reap);

// Capabilities. Objects whose last capability goes are handed to the
// reap list, which the caller drains after releasing its locks.
Mword obj_map(Obj_space *from, Zv_fpage snd, Obj_space *to, Zv_fpage rcv, Mword snd_base,
              Reap_list *reap);
Mword map_caps(Obj_space *from, Mword snd_index, Mword count, Obj_space *to, Mword rcv_index,
               bool grant, Unsigned8 flags, Reap_list *reap);
Mword obj_unmap(Obj_space *space, Zv_fpage fp, Mword mask, Reap_list *reap);

// Memory, through the mapping database (map_util-mem.cc).
Mword mem_map(Mem_space *from, Zv_fpage snd, Mem_space *to, Zv_fpage rcv, Mword snd_base);
Mword mem_unmap(Mem_space *space, Zv_fpage fp, Mword mask);

}

// The same map by indices (start-up). flags as in a map item's rights and
// control bits: 0xff passes every right the source has, counted.
Mword obj_map(Obj_space *from, Mword snd_index, Mword count, Obj_space *to, Mword rcv_index,
              Reap_list *reap, bool grant = false, Unsigned8 flags = 0xff);

// A new object into a slot with every right, counted and with D (start-up
// and the factory); a capability in the slot is removed first. False, with
// the insertion's status in *why, when the index is out of range, memory
// is lacking (Insert_no_memory) or another CPU filled the slot after the
// removal (Insert_other): the object then has no capability.
bool map_obj_initially(Kobject_interface *o, Obj_space *to, Mem_space *to_id, Mword index,
                       Reap_list *reap, Obj_space::Status *why = nullptr);
