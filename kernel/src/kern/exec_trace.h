// The kernel's log points. Each site is a switch (log_point.h) that costs
// one register test while its event is off; switched on by the debugger,
// it writes one trace-buffer entry with the event's payload, laid out by
// the records below, which the event's formatter reads.
#pragma once

#include "log_point.h"
#include "tbuf_event_formatters.h"
#include "types.h"

class Context;
class Drq;
class Irq_line;
class Sched_context;
struct Rcu_item;
struct Tbuf_entry;

namespace Exec_trace {

// ------------------------------------------------------------ payloads
// Each lies at entry byte 36.

struct Csw
{
  Mword dst, dst_orig, kernel_ip, lock_cnt, from_space, from_sched, from_prio;
};

// Its mode, 0 save and 1 load, is the half-word at byte 34.
struct Sched
{
  Mword owner;
  Unsigned16 id;
  Unsigned16 prio;
  Mword left;
  Mword zero;
};

enum Drq_op : unsigned { Drq_send = 0, Drq_do_send, Drq_do_request, Drq_send_reply,
                         Drq_do_reply, Drq_done };

struct Drq_rec
{
  Mword func, target, rq, cpu, op;
  Unsigned8 wait;
};

struct Rcu_rec
{
  Mword cpu, item, cb;
  Unsigned8 event;                     // 0 call, 1 processing
};

struct Irq_rec { Mword obj, chip, pin; };

struct Kobj_rec { Mword obj, id, type, ram; };   // destroy and deletions

struct Create_rec { Mword kind, slot, factory, ram, id; };

struct Migration_rec { Mword state, user_ip, src_cpu, dst_cpu; };

struct Inv_handler_rec { Mword cap; };

struct Inv_pager_rec { Mword cap, pfa, error; };

struct Exception_rec { Mword pc, error, psr, usp; };

struct Exregs_rec { Mword id, ip, sp, flags; };

struct Gate_rec { Mword gate, thread, label; };

struct Task_map_rec
{
  Mword task, word2, fpage;
  Unsigned8 map;                       // 1 map, 0 unmap
};

struct Timer_rec { Mword user_ip; };

struct Vcpu_rec
{
  enum : Unsigned8 { Ret = 0, Pf = 1, Exc = 2, Ipc = 3, Resume = 4 };
  Mword state, pc, sp, task, error;
  Unsigned8 kind, exc;
};

// The IPC trace's entries.
struct Ipc_rec { Mword tag, mr0, mr1, selector, dst, label; Unsigned16 rcv_to, snd_to; };
struct Ipc_res_rec
{
  Mword tag, mr0, mr1, error, label, pair;
  Unsigned8 have_send, no_partner;
};

struct Pf_rec { Mword pfa, error, space; };

// --------------------------------------------------------- the writers
// An entry of type with the common head (the current context, clock and
// CPU) and a cleared payload, to be filled and committed.
Tbuf_entry *begin(Mword type, Mword ip);
void commit(Tbuf_entry *e);
// The same head in an entry of the caller's.
void fill_head(Tbuf_entry *e, Mword type, Mword ip);

[[gnu::noinline]] void write_context_switch(Mword type, Context const *from, Context const *to,
                                            Context const *want, void const *caller);
[[gnu::noinline]] void write_sched_context(Mword type, Sched_context const *sc, bool load);
[[gnu::noinline]] void write_drq(Mword type, Drq const *rq, Context const *target, Drq_op op);
[[gnu::noinline]] void write_rcu(Mword type, unsigned cpu, Rcu_item const *i, void const *cb);
[[gnu::noinline]] void write_irq(Mword type, Irq_line const *line);
[[gnu::noinline]] void write_kobj(Mword type, void const *obj, Mword id, void const *rec,
                                  Mword ram);
[[gnu::noinline]] void write_create(Mword type, Mword kind, Mword slot, Mword factory, Mword ram,
                                    Mword id);
[[gnu::noinline]] void write_plain(Mword type);
[[gnu::noinline]] void write_migration(Mword type, Mword state, Mword user_ip, unsigned src,
                                       unsigned dst);
// The first n payload words.
[[gnu::noinline]] void write_words(Mword type, unsigned n, Mword w0, Mword w1 = 0, Mword w2 = 0,
                                   Mword w3 = 0);
[[gnu::noinline]] void write_exception(Mword type, Mword pc, Mword error, Mword psr, Mword usp);
[[gnu::noinline]] void write_task_map(Mword type, Mword task, Mword word2, Mword fpage, bool map);
[[gnu::noinline]] void write_vcpu(Mword type, Vcpu_rec const &r);
[[gnu::noinline]] void write_timer(Mword type);

// Entries that programs write through the debugger object, at ip: a text
// (at most 23 bytes), three values with a text (at most 11 bytes), or up
// to 23 bytes of binary data. Control characters of a text become dots.
void text(Mword ip, char const *s, size_t len);
void text_regs(Mword ip, Mword v0, Mword v1, Mword v2, char const *s, size_t len);
void bindata(Mword ip, void const *data, size_t len);

// ---------------------------------------------------------- log points

// "Context switch": from -> to, with the destination asked for and the
// return address of the switch function's caller.
[[gnu::always_inline]] inline void
context_switch(Context const *from, Context const *to, Context const *want, void const *caller)
{
  if (Mword t = LOG_POINT_TYPE("Context switch", "csw", Tbuf_fmt::context_switch)) [[unlikely]]
    write_context_switch(t, from, to, want, caller);
}

// v is not 0, or "Context switch" is on: the switch functions' test of the
// target's locks, which then takes their long way.
[[gnu::always_inline]] inline bool context_switch_gate(Mword v)
{ return LOG_POINT_FOLD(v, "Context switch", "csw", Tbuf_fmt::context_switch); }

// "Scheduling context save" (load false) and "Scheduling context load".
[[gnu::always_inline]] inline void sched_context(Sched_context const *sc, bool load)
{
  if (load)
    {
      if (Mword t = LOG_POINT_TYPE("Scheduling context load", "sch", Tbuf_fmt::sched))
        [[unlikely]] write_sched_context(t, sc, true);
    }
  else if (Mword t = LOG_POINT_TYPE("Scheduling context save", "sch", Tbuf_fmt::sched))
    [[unlikely]] write_sched_context(t, sc, false);
}

// "DRQ handling".
[[gnu::always_inline]] inline void drq(Drq const *rq, Context const *target, Drq_op op)
{
  if (Mword t = LOG_POINT_TYPE("DRQ handling", "drq", Tbuf_fmt::drq)) [[unlikely]]
    write_drq(t, rq, target, op);
}

// "Rcu call" and "Rcu callbacks" (of the RCU data of cpu).
[[gnu::always_inline]] inline void rcu_call(Rcu_item const *i, void const *cb)
{
  if (Mword t = LOG_POINT_TYPE("Rcu call", "rcu", Tbuf_fmt::rcu)) [[unlikely]]
    write_rcu(t, ~0U, i, cb);
}
[[gnu::always_inline]] inline void rcu_process(unsigned cpu)
{
  if (Mword t = LOG_POINT_TYPE("Rcu callbacks", "rcu", Tbuf_fmt::rcu)) [[unlikely]]
    write_rcu(t, cpu, nullptr, nullptr);
}

// "IRQ-Object triggers": a line hit by its chip or triggered by software.
[[gnu::always_inline]] inline void irq_trigger(Irq_line const *line)
{
  if (Mword t = LOG_POINT_TYPE("IRQ-Object triggers", "irq", Tbuf_fmt::irq)) [[unlikely]]
    write_irq(t, line);
}

// "Kobject destroy", "Kobject delete (generic)" and "Kobject delete" of
// an object at obj with its debug ID and type record; ram is the memory
// that goes with it, where the site knows it.
[[gnu::always_inline]] inline void kobject_destroy(void const *obj, Mword id, void const *rec)
{
  if (Mword t = LOG_POINT_TYPE("Kobject destroy", "des", Tbuf_fmt::kobject)) [[unlikely]]
    write_kobj(t, obj, id, rec, 0);
}
[[gnu::always_inline]] inline void kobject_delete_generic(void const *obj, Mword id)
{
  if (Mword t = LOG_POINT_TYPE("Kobject delete (generic)", "del", Tbuf_fmt::kobject)) [[unlikely]]
    write_kobj(t, obj, id, nullptr, 0);
}
[[gnu::always_inline]] inline void kobject_delete(void const *obj, Mword id, void const *rec,
                                                  Mword ram)
{
  if (Mword t = LOG_POINT_TYPE("Kobject delete", "del", Tbuf_fmt::kobject)) [[unlikely]]
    write_kobj(t, obj, id, rec, ram);
}

// "Kobject create" by a factory: the kind asked for, the slot, the
// factory's debug ID and used bytes, the new object's ID (-1 none).
[[gnu::always_inline]] inline void kobject_create(Mword kind, Mword slot, Mword factory,
                                                  Mword ram, Mword id)
{
  if (Mword t = LOG_POINT_TYPE("Kobject create", "new", Tbuf_fmt::kobject_create)) [[unlikely]]
    write_create(t, kind, slot, factory, ram, id);
}

// "Factory delete": no payload.
[[gnu::always_inline]] inline void factory_delete()
{
  if (Mword t = LOG_POINT_TYPE("Factory delete", "fa del", Tbuf_fmt::nothing)) [[unlikely]]
    write_plain(t);
}

// "Thread migration" posted from src to dst.
[[gnu::always_inline]] inline void migration(Mword state, Mword user_ip, unsigned src,
                                             unsigned dst)
{
  if (Mword t = LOG_POINT_TYPE("Thread migration", "mig", Tbuf_fmt::migration)) [[unlikely]]
    write_migration(t, state, user_ip, src, dst);
}

// "Exception invalid handler": the handler slot that named nothing.
[[gnu::always_inline]] inline void invalid_handler(Mword cap)
{
  if (Mword t = LOG_POINT_TYPE("Exception invalid handler", "ieh", Tbuf_fmt::invalid_handler))
    [[unlikely]] write_words(t, 1, cap);
}

// "Page fault invalid pager".
[[gnu::always_inline]] inline void invalid_pager(Mword cap, Mword pfa, Mword error)
{
  if (Mword t = LOG_POINT_TYPE("Page fault invalid pager", "ipfh", Tbuf_fmt::invalid_pager))
    [[unlikely]] write_words(t, 3, cap, pfa, error);
}

// "Exceptions": a trap of a thread on its slow way, at the trap pc.
[[gnu::always_inline]] inline void exception(Mword pc, Mword error, Mword psr, Mword usp)
{
  if (Mword t = LOG_POINT_TYPE("Exceptions", "exc", Tbuf_fmt::exception)) [[unlikely]]
    write_exception(t, pc, error, psr, usp);
}

// "Ex-regs" on the thread with debug ID id.
[[gnu::always_inline]] inline void ex_regs(Mword id, Mword ip, Mword sp, Mword flags)
{
  if (Mword t = LOG_POINT_TYPE("Ex-regs", "exr", Tbuf_fmt::ex_regs)) [[unlikely]]
    write_words(t, 4, id, ip, sp, flags);
}

// "IPC Gate invoke": the gate's and the bound thread's debug IDs, the
// label that the receiver gets.
[[gnu::always_inline]] inline void gate_invoke(Mword gate, Mword thread, Mword label)
{
  if (Mword t = LOG_POINT_TYPE("IPC Gate invoke", "gate", Tbuf_fmt::gate)) [[unlikely]]
    write_words(t, 3, gate, thread, label);
}

// v is not 0, or "IPC Gate invoke" is on: a test of the short IPC path,
// which then leaves every invocation to the long one, where the gate's log
// point stands.
[[gnu::always_inline]] inline bool gate_invoke_gate(Mword v)
{ return LOG_POINT_FOLD(v, "IPC Gate invoke", "gate", Tbuf_fmt::gate); }

// "Task map" and "Task unmap" with the operation's second and third word.
[[gnu::always_inline]] inline void task_map(Mword task, Mword snd_base, Mword fpage)
{
  if (Mword t = LOG_POINT_TYPE("Task map", "map", Tbuf_fmt::task_map)) [[unlikely]]
    write_task_map(t, task, snd_base, fpage, true);
}
[[gnu::always_inline]] inline void task_unmap(Mword task, Mword mask, Mword fpage)
{
  if (Mword t = LOG_POINT_TYPE("Task unmap", "unm", Tbuf_fmt::task_map)) [[unlikely]]
    write_task_map(t, task, mask, fpage, false);
}

// "Timer IRQs (kernel scheduling)" with the current thread's user ip.
[[gnu::always_inline]] inline void timer_tick()
{
  if (Mword t = LOG_POINT_TYPE("Timer IRQs (kernel scheduling)", "timer", Tbuf_fmt::timer))
    [[unlikely]] write_timer(t);
}

// "VCPU events" of a vCPU thread, of a kind of Vcpu_rec: its state word, a
// pc (for an IPC the sender), sp (for a page fault the fault address), its
// user task's debug ID, an error word and an exception class.
[[gnu::always_inline]] inline void vcpu_event(Unsigned8 kind, Mword state, Mword pc, Mword sp,
                                              Mword task, Mword error = 0, Unsigned8 exc = 0)
{
  if (Mword t = LOG_POINT_TYPE("VCPU events", "vcpu", Tbuf_fmt::vcpu)) [[unlikely]]
    write_vcpu(t, Vcpu_rec{state, pc, sp, task, error, kind, exc});
}

}
