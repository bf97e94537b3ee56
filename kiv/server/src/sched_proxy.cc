/*
 * Serves scheduler and interrupt-controller requests. dispatch sorts messages by protocol; a
 * run-thread request passes through forwarded, which rewrites priority and CPUs before the
 * kernel's scheduler sees them. _effective is the intersection of _online and _allowed and has to
 * be recomputed whenever either changes, as rescan_cpus and set_allowed_cpus do. A bound IRQ is
 * kept in _notify, where the invalid-capability bit means that none is bound.
 */
#include "sched_proxy.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/icu_protocol.h>
#include <zv/protocols.h>
#include <zv/scheduler_protocol.h>

#include "cap_slot_alloc.h"
#include "ipc_result.h"
#include "kernel_calls.h"
#include "meta_protocol.h"
#include "object_pool.h"
#include "own_env.h"
#include "sys.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const sched_type{&typeid(Zv::Scheduler), nullptr, 0, ZV_PROTO_SCHEDULER};

enum : uint32_t
{
  Received_cap = 0x38, Item_kind_mask = 0x3e,
  Zero_timeouts = 0x04000400,           // send and receive
};

constexpr uint32_t Received = Cap_slot_alloc::Receive_slot << ZV_CAP_SHIFT;

// Item words follow the message words, so the first item starts at values[tag.words()]; later
// items are not looked at.
bool received_cap(Zv::Msg_tag tag, Zv::Utcb const *u)
{ return tag.items() && (u->values[tag.words()] & Item_kind_mask) == Received_cap; }

}

cxx::H_list<Sched_proxy> &Sched_proxy::all()
{
  static cxx::H_list<Sched_proxy> list;
  return list;
}

Sched_proxy::Sched_proxy() : _notify(ZV_INVALID_CAP)
{
  // Should this scan fail, the CPU count stays 0 and info refuses every offset.
  rescan_cpus();
  all().push_front(this);
}

Sched_proxy::~Sched_proxy() { drop_notification(); }

void Sched_proxy::drop_notification()
{
  if (!(_notify & ZV_INVALID_CAP_BIT))
    release_cap(_notify, Unmap_delete_cap);
  _notify = ZV_INVALID_CAP;
}

void Sched_proxy::set_allowed_cpus(uint32_t map)
{
  _allowed = Cpu_set::of_map(map);
  update_effective();
}

void Sched_proxy::rescan_cpus()
{
  // The request is built in the calling thread's UTCB, so message words that were there before are
  // lost.
  Zv::Utcb *u = utcb();
  u->values[0] = Zv::Sched::Op_info;
  u->values[1] = 0;                     // offset 0, granularity 0
  u->buf_desc = 0;
  u->buffers[0] = 0;
  Zv::Msg_tag const r = sys_call(own_env->scheduler, Zv::Msg_tag(ZV_PROTO_SCHEDULER, 2, 0, 0)).tag;
  if (r.has_error() || r.label() < 0 || r.words() < 3 || r.items() > 31)
    return;
  _online = Cpu_set::of_map(u->values[0]);
  _cpu_count = u->values[1] < Max_cpus ? u->values[1] : uint32_t(Max_cpus);
  _info_word = u->values[2];
  update_effective();
}

long Sched_proxy::info(uint32_t cpu_word, uint32_t *map) const
{
  Cpu_set const q{cpu_word, 0};
  if (q.first() >= _cpu_count)
    return -ZV_ERANGE;
  uint32_t m = 0;
  // A bit is set as soon as one CPU of its group is effective. With offset 0, granularity 1 and
  // CPUs 0 and 3 effective out of four, CPUs 0 and 1 share bit 0, CPUs 2 and 3 share bit 1, and
  // the map is 3.
  for (unsigned cpu = q.first(); cpu < _cpu_count; ++cpu)
    {
      int const b = q.bit_of(cpu);
      if (b < 0)
        break;
      if (_effective.contains(cpu))
        m |= 1U << b;
    }
  *map = m;
  return 0;
}

Sched_params Sched_proxy::forwarded(Sched_params const &p) const
{
  // In 64 bits, so that no priority wraps below the window.
  uint64_t const prio = uint64_t(p.prio) + _prio_base;
  // With base 10 and limit 50, priority 5 becomes 15 and 45 becomes 50, since 55 is over the
  // limit. 0xffffffff becomes 50 as well, where a 32-bit sum would have wrapped to 9.
  return {Cpu_set::intersect(p.cpus, _effective),
          prio < _prio_limit ? uint32_t(prio) : _prio_limit, p.quantum};
}

void Sched_proxy::notify() const
{
  // A send without a receive phase and with zero timeouts, so the server does not wait for the
  // client; the result is ignored.
  if (!(_notify & ZV_INVALID_CAP_BIT))
    sys_invoke(_notify | ZV_SYSF_SEND, Zv::Msg_tag(ZV_PROTO_IRQ, 0, 0, 0), Zero_timeouts);
}

Zv::Msg_tag Sched_proxy::sched_dispatch(Zv::Msg_tag tag, Zv::Utcb *u)
{
  unsigned const w = tag.words();
  switch (u->values[0])
    {
    case Zv::Sched::Op_info:
      {
        if (w < 2)
          return error_reply(-ZV_EMSGTOOSHORT);
        uint32_t map;
        // The query word has to be read before the reply overwrites the first three message words.
        if (long e = info(u->values[1], &map))
          return error_reply(e);
        u->values[0] = map;
        u->values[1] = _cpu_count;
        u->values[2] = _info_word;
        return Zv::Msg_tag(0, 3, 0, 0);
      }
    case Zv::Sched::Op_run_thread:
      {
        if (w < 5)
          return error_reply(-ZV_EMSGTOOSHORT);
        if (!received_cap(tag, u))
          return error_reply(-ZV_EINVAL);
        Sched_params const p{{u->values[1], u->values[2]}, u->values[3], u->values[4]};
        return error_reply(ipc_result(sched_run_thread(own_env->scheduler,
                                                       Received | ZV_CAP_FPAGE_R, forwarded(p))));
      }
    case Zv::Sched::Op_idle_time:
      if (w < 3)
        return error_reply(-ZV_EMSGTOOSHORT);
      return error_reply(-ZV_ENOSYS);
    default:
      return error_reply(-ZV_ENOSYS);
    }
}

Zv::Msg_tag Sched_proxy::icu_dispatch(Zv::Msg_tag tag, Zv::Utcb *u)
{
  unsigned const w = tag.words();
  switch (u->values[0])
    {
    case Zv::Icu_ops::Op_bind:
      {
        if (w < 2)
          return error_reply(-ZV_EMSGTOOSHORT);
        if (u->values[1] != 0 || !received_cap(tag, u))
          return error_reply(-ZV_EINVAL);
        // The IRQ stays where it was received only when the request loop
        // gets another slot to receive into.
        if (long e = Object_pool::replace_receive_slot(0))
          return error_reply(e);
        drop_notification();
        _notify = Received;
        return error_reply(0);
      }
    case Zv::Icu_ops::Op_unbind:
      if (w < 2)
        return error_reply(-ZV_EMSGTOOSHORT);
      if (u->values[1] != 0)
        return error_reply(-ZV_EINVAL);
      // Without a bound IRQ this changes nothing, and the reply is still 0.
      drop_notification();
      return error_reply(0);
    case Zv::Icu_ops::Op_info:
      u->values[0] = 0;
      u->values[1] = 1;                 // one interrupt
      u->values[2] = 0;
      return Zv::Msg_tag(0, 3, 0, 0);
    case Zv::Icu_ops::Op_msi_info:
      return error_reply(w < 4 ? -ZV_EMSGTOOSHORT : -ZV_EINVAL);
    // The server loop takes this label as the sign to send no answer at all.
    case Zv::Icu_ops::Op_unmask:
    case Zv::Icu_ops::Op_mask:
      return error_reply(-ZV_ENOREPLY);
    case Zv::Icu_ops::Op_set_mode:
      // The mode itself is accepted unread.
      return error_reply(w < 3 ? -ZV_EMSGTOOSHORT : 0);
    default:
      return error_reply(-ZV_ENOSYS);
    }
}

Zv::Msg_tag Sched_proxy::dispatch(Zv::Msg_tag tag, uint32_t, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_SCHEDULER:
    case ZV_PROTO_IRQ:
      // Meta requests do not go through this check.
      if (long e = check_request(tag))
        return error_reply(e);
      return tag.label() == ZV_PROTO_SCHEDULER ? sched_dispatch(tag, u) : icu_dispatch(tag, u);
    case ZV_PROTO_META:
      return meta_dispatch(sched_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
}

}
