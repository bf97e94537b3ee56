// What capability tables and the task code use of the kernel objects
// that capabilities name: the mapping anchor (the object's capability
// list), the start of its deletion, and the face that a capability with
// fewer object rights names.
#pragma once

#include "cap_list.h"
#include "cpu_lock.h"
#include "kassert.h"
#include "kobject.h"
#include "reap_list.h"
#include "types.h"

inline Cap_list *cap_list_of(Kobject_interface *o) { return o->mapping_anchor(); }
inline void cap_begin_delete(Kobject_interface *o, Reap_list *reap) { o->begin_delete(reap); }
inline Kobject_interface *cap_face_for_rights(Kobject_interface *o, Mword lacking)
{ return o->face_for_rights(lacking); }
