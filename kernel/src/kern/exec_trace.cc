// The log points' entry writers: out of line, so that a site costs only
// its switch while its event is off. The ip of an entry is the address in
// the site after the call, unless the event says otherwise.

#include "exec_trace.h"

#include <string.h>

#include "context.h"
#include "drq.h"
#include "irq_line.h"
#include "kip.h"
#include "rcu.h"
#include "ready_queue.h"
#include "sched_context.h"
#include "tbuf.h"
#include "thread.h"

namespace Exec_trace {

// Must be expanded in the writer that the log point calls: inside begin() the same builtin would
// give an address in the writer instead of one in the site.
#define SITE_IP reinterpret_cast<Mword>(__builtin_return_address(0))

// Fills what the events have in common. kclock keeps the low 32 bits of the microsecond clock and
// so wraps after about 71.6 minutes: 4294967296 us reads 0 again. The cleared payload lets a
// writer set just the fields it has.
void fill_head(Tbuf_entry *e, Mword type, Mword ip)
{
  e->ip = ip;
  e->ctx = reinterpret_cast<Mword>(current());
  e->kclock = Unsigned32(Kip::k()->clock_us());
  e->type = Unsigned8(type);
  e->cpu = Unsigned8(current_cpu());
  e->set_aux16(0);
  memset(e->payload, 0, sizeof(e->payload));
}

// The entry is taken here, filled by the caller and handed on with commit(); a writer that
// returned without commit() would leave it unfinished.
Tbuf_entry *begin(Mword type, Mword ip)
{
  Tbuf_entry *e = Tbuf::new_entry();
  fill_head(e, type, ip);
  return e;
}

void commit(Tbuf_entry *e) { Tbuf::commit(e); }

namespace {

// The text's first max bytes, with a NUL behind; the rest of the payload
// stays cleared, so that no stale byte reads as the pointer marker.
void put_text(Unsigned8 *to, char const *s, size_t len, size_t max)
{
  // n + 1 bytes are written, so the destination needs room for max + 1. Control bytes become dots,
  // for instance a newline, 0x0a.
  size_t const n = len < max ? len : max;
  for (size_t i = 0; i < n; ++i)
    to[i] = Unsigned8(s[i]) <= 0x1f ? '.' : Unsigned8(s[i]);
  to[n] = 0;
}

}

void text(Mword ip, char const *s, size_t len)
{
  Tbuf_entry *e = begin(Tbuf_entry::Text, ip);
  // 23 bytes and the NUL make 24: a text of 30 bytes keeps its first 23.
  put_text(reinterpret_cast<Unsigned8 *>(e->payload), s, len, 23);
  commit(e);
}

void text_regs(Mword ip, Mword v0, Mword v1, Mword v2, char const *s, size_t len)
{
  Tbuf_entry *e = begin(Tbuf_entry::Text_regs, ip);
  e->payload[0] = v0;
  e->payload[1] = v1;
  e->payload[2] = v2;
  // The text starts behind the three values, with at most 11 bytes and a NUL.
  put_text(reinterpret_cast<Unsigned8 *>(&e->payload[3]), s, len, 11);
  commit(e);
}

void bindata(Mword ip, void const *data, size_t len)
{
  Tbuf_entry *e = begin(Tbuf_entry::Bindata, ip);
  // Data beyond Bindata_bytes is dropped; shorter data is copied at its own length.
  memcpy(e->bindata(), data, len < Tbuf_entry::Bindata_bytes ? len : Tbuf_entry::Bindata_bytes);
  commit(e);
}

// The entry's ip is the pc in the current thread's saved registers, not the site. The CPU may have
// no current scheduling context; its priority is then logged as 0.
void write_context_switch(Mword type, Context const *from, Context const *to,
                          Context const *want, void const *caller)
{
  Tbuf_entry *e = begin(type, Thread::current_thread()->regs()->pc);
  Sched_context const *cs = Sched_context::rq.cpu(from->cpu()).current_sched();
  *e->data<Csw>() = Csw{reinterpret_cast<Mword>(to), reinterpret_cast<Mword>(want),
                        reinterpret_cast<Mword>(caller), Mword(to->lock_cnt()),
                        reinterpret_cast<Mword>(static_cast<Thread const *>(from)->space()),
                        reinterpret_cast<Mword>(cs), cs ? cs->prio() : 0};
  commit(e);
}

void write_sched_context(Mword type, Sched_context const *sc, bool load)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  e->set_aux16(load ? 1 : 0);
  *e->data<Sched>() = Sched{reinterpret_cast<Mword>(sc->context()), 0, Unsigned16(sc->prio()),
                            Mword(sc->left()), 0};
  commit(e);
}

void write_drq(Mword type, Drq const *rq, Context const *target, Drq_op op)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  // Read from the record's own context, not from the target: it tells whether the requester waits
  // for an answer.
  bool const wait = rq->context()->state(false) & Thread_drq_wait;
  *e->data<Drq_rec>() = Drq_rec{reinterpret_cast<Mword>(rq->func()),
                                reinterpret_cast<Mword>(target), reinterpret_cast<Mword>(rq),
                                current_cpu(), op, wait};
  commit(e);
}

void write_rcu(Mword type, unsigned cpu, Rcu_item const *i, void const *cb)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  // ~0U for cpu marks a call: the entry then gets the current CPU and a last field of 0. With a
  // real number, say 1, it gets CPU 1 and a last field of 1.
  bool const call = cpu == ~0U;
  *e->data<Rcu_rec>() = Rcu_rec{call ? current_cpu() : cpu, reinterpret_cast<Mword>(i),
                                reinterpret_cast<Mword>(cb), Unsigned8(call ? 0 : 1)};
  commit(e);
}

void write_irq(Mword type, Irq_line const *line)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  *e->data<Irq_rec>() = Irq_rec{reinterpret_cast<Mword>(line),
                                reinterpret_cast<Mword>(line->chip()), line->pin()};
  commit(e);
}

void write_kobj(Mword type, void const *obj, Mword id, void const *rec, Mword ram)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  *e->data<Kobj_rec>() = Kobj_rec{reinterpret_cast<Mword>(obj), id,
                                  reinterpret_cast<Mword>(rec), ram};
  commit(e);
}

void write_create(Mword type, Mword kind, Mword slot, Mword factory, Mword ram, Mword id)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  *e->data<Create_rec>() = Create_rec{kind, slot, factory, ram, id};
  commit(e);
}

// SITE_IP is expanded here as an argument, so it still names the caller of write_plain().
void write_plain(Mword type) { commit(begin(type, SITE_IP)); }

void write_migration(Mword type, Mword state, Mword user_ip, unsigned src, unsigned dst)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  *e->data<Migration_rec>() = Migration_rec{state, user_ip, src, dst};
  commit(e);
}

void write_words(Mword type, unsigned n, Mword w0, Mword w1, Mword w2, Mword w3)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  Mword const w[4] = {w0, w1, w2, w3};
  // Words past n stay 0 from fill_head(): with n = 2, w0 and w1 are stored and w2 and w3 are
  // dropped. An n above 4 stores four.
  for (unsigned i = 0; i < n && i < 4; ++i)
    e->payload[i] = w[i];
  commit(e);
}

void write_exception(Mword type, Mword pc, Mword error, Mword psr, Mword usp)
{
  // The head's ip is the pc passed in, which the record repeats as its first field.
  Tbuf_entry *e = begin(type, pc);
  *e->data<Exception_rec>() = Exception_rec{pc, error, psr, usp};
  commit(e);
}

void write_task_map(Mword type, Mword task, Mword word2, Mword fpage, bool map)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  *e->data<Task_map_rec>() = Task_map_rec{task, word2, fpage, Unsigned8(map)};
  commit(e);
}

void write_timer(Mword type)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  // The head names the site here, so the thread's pc goes into the record.
  e->data<Timer_rec>()->user_ip = Thread::current_thread()->regs()->pc;
  commit(e);
}

void write_vcpu(Mword type, Vcpu_rec const &r)
{
  Tbuf_entry *e = begin(type, SITE_IP);
  *e->data<Vcpu_rec>() = r;
  commit(e);
}

}
