/*
 * Turns the payload of each kind of log event into the text behind the common head of a trace
 * line. Every print function views the payload as its event's record and writes to the string
 * buffer; constant formatter objects at the end bind these functions to the names used elsewhere.
 * An entry must therefore reach the formatter that fits its type, as the record's layout is not
 * checked here. DRQ entries also get roles, by which the steps of one request can be put together.
 */
#include "tbuf_event_formatters.h"

#include "config.h"
#include "exec_trace.h"
#include "irq_chip.h"
#include "kobject_dbg.h"
#include "log_event_table.h"
#include "string_buffer.h"
#include "tbuf_entry.h"

using namespace Exec_trace;

namespace {

// The type that %lx and %lu expect; machine words are cast to it before they go through the
// variable arguments.
typedef unsigned long Ul;

Ul id_of(Mword a) { return Ul(Dbg_registry::id_of_address(a)); }

void print_csw(String_buffer *b, Tbuf_entry const *e)
{
  Csw const *r = e->data<Csw>();
  // Rounds an address inside a thread block down to the block's start, which needs a power of two
  // as block size: with 0x1000, 0x5a40 becomes 0x5000. The owner is printed only if it is not the
  // context that logged the entry.
  Mword const owner = r->from_sched & ~Mword(Config::Thread_block_size - 1);
  if (r->from_sched && owner != e->ctx)
    b->printf("(%lx)", id_of(owner));
  b->printf(" ==> %lx ", id_of(r->dst));
  // The wanted destination appears only when the switch went elsewhere. A lock count is then put
  // inside those parentheses, otherwise it gets its own.
  if (r->dst != r->dst_orig)
    {
      b->printf("(want %lx", id_of(r->dst_orig));
      if (r->lock_cnt)
        b->printf(" lck %lu", Ul(r->lock_cnt));
      b->printf(") ");
    }
  else if (r->lock_cnt)
    b->printf("(lck %lu) ", Ul(r->lock_cnt));
  b->printf(" krnl %08lx @ %08lx", Ul(r->kernel_ip), Ul(e->ip));
}

void print_sched(String_buffer *b, Tbuf_entry const *e)
{
  static char const *const modes[] = {"save", "load", "invl"};
  Sched const *r = e->data<Sched>();
  // The mode lies in the half-word before the payload, not in the record; values from 3 up print
  // as question marks.
  Unsigned16 const m = e->aux16();
  // left goes through the signed word type, so an overdrawn value prints as negative.
  b->printf("(ts %s) owner:%lx id:%2x, prio:%2x, left:%6ld/%-6lu", m < 3 ? modes[m] : "????",
            id_of(r->owner), unsigned(r->id), unsigned(r->prio), long(Smword(r->left)),
            Ul(r->zero));
}

void print_drq(String_buffer *b, Tbuf_entry const *e)
{
  static char const *const ops[] = {"send", "do send", "do request", "send reply", "do reply",
                                    "done"};
  Drq_rec const *r = e->data<Drq_rec>();
  // The target is shown twice, as object id and as raw address. A step from 6 up prints as "unk"
  // instead of reading past the table.
  b->printf("%s(%s) rq=%p to ctxt=%lx/%p (func=%p) cpu=%u", r->op < 6 ? ops[r->op] : "unk",
            r->wait ? "wait" : "no-wait", reinterpret_cast<void *>(r->rq), id_of(r->target),
            reinterpret_cast<void *>(r->target), reinterpret_cast<void *>(r->func),
            unsigned(r->cpu));
}

void print_rcu(String_buffer *b, Tbuf_entry const *e)
{
  Rcu_rec const *r = e->data<Rcu_rec>();
  b->printf("rcu-%s (cpu=%u) item=%p", r->event ? "process" : "call", unsigned(r->cpu),
            reinterpret_cast<void *>(r->item));
}

void print_irq(String_buffer *b, Tbuf_entry const *e)
{
  Irq_rec const *r = e->data<Irq_rec>();
  // The name is asked of the chip object itself, so the chip must still exist when the entry is
  // printed. A null chip gives an empty name.
  Irq_chip const *chip = reinterpret_cast<Irq_chip const *>(r->chip);
  b->printf("0x%lx/%lu @ chip %s(%p) ", Ul(r->pin), Ul(r->pin), chip ? chip->chip_name() : "",
            static_cast<void const *>(chip));
  // Only addresses that the registry takes for kernel objects are turned into ids; others print as
  // plain pointers.
  if (Dbg_registry::is_object_address(r->obj))
    b->printf("D:%lx", id_of(r->obj));
  else
    b->printf("irq=%p", reinterpret_cast<void *>(r->obj));
}

void print_kobject(String_buffer *b, Tbuf_entry const *e)
{
  Kobj_rec const *r = e->data<Kobj_rec>();
  b->printf("obj=%lx [%p] (%p) ram=%lx", Ul(r->id), reinterpret_cast<void *>(r->type),
            reinterpret_cast<void *>(r->obj), Ul(r->ram));
}

void print_create(String_buffer *b, Tbuf_entry const *e)
{
  // By the negated protocol label of the kind.
  static char const *const kinds[21] = {
    "gate", "irq", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "gate", "task", "thread", nullptr, nullptr, "factory", "vm", "dmaspace", "irqsender",
    nullptr, "sem",
  };
  Create_rec const *r = e->data<Create_rec>();
  // Kind -11 becomes index 11, "task". A positive kind wraps to a huge unsigned value and ends as
  // "invalid op", while a gap in the table, such as 13, prints "(nan)".
  Mword const i = -r->kind;
  char const *kind = i < 21 ? (kinds[i] ? kinds[i] : "(nan)") : "invalid op";
  b->printf("factory=%lx [%s] new=%lx cap=[C:%lx] ram=%lx", Ul(r->factory), kind, Ul(r->id),
            Ul(r->slot), Ul(r->ram));
}

void print_nothing(String_buffer *, Tbuf_entry const *) {}

void print_migration(String_buffer *b, Tbuf_entry const *e)
{
  Migration_rec const *r = e->data<Migration_rec>();
  b->printf("migrate from %u to %u (state=%lx user ip=%lx)", unsigned(r->src_cpu),
            unsigned(r->dst_cpu), Ul(r->state), Ul(r->user_ip));
}

void print_invalid_handler(String_buffer *b, Tbuf_entry const *e)
{ b->printf("InvCap C:%lx", Ul(e->data<Inv_handler_rec>()->cap)); }

void print_invalid_pager(String_buffer *b, Tbuf_entry const *e)
{
  Inv_pager_rec const *r = e->data<Inv_pager_rec>();
  b->printf("InvCap C:%lx pfa=%lx err=%lx", Ul(r->cap), Ul(r->pfa), Ul(r->error));
}

void print_ex_regs(String_buffer *b, Tbuf_entry const *e)
{
  enum : Mword { Cancel = 0x10000, Trigger_exc = 0x20000 };
  Exregs_rec const *r = e->data<Exregs_rec>();
  bool const c = r->flags & Cancel, x = r->flags & Trigger_exc;
  // Both flags print "Cancel,TrExc", one alone prints its name without the comma, and neither
  // prints "0".
  b->printf("D=%lx ip=%lx sp=%lx op=%s%s%s", Ul(r->id), Ul(r->ip), Ul(r->sp),
            c ? "Cancel" : (x ? "" : "0"), c && x ? "," : "", x ? "TrExc" : "");
}

void print_gate(String_buffer *b, Tbuf_entry const *e)
{
  Gate_rec const *r = e->data<Gate_rec>();
  b->printf("D-gate=%lx D-thread=%lx L=%lx", Ul(r->gate), Ul(r->thread), Ul(r->label));
}

void print_task_map(String_buffer *b, Tbuf_entry const *e)
{
  Task_map_rec const *r = e->data<Task_map_rec>();
  // Bits 4 and 5 select the space, bits 6 to 11 the size order, and the bits from 12 up the
  // address or number. 0x12345310 prints as "[12/mem] addr=12345000".
  Mword const fp = r->fpage;
  // The second word of the record has two meanings: the send base of a map, the mask of an unmap.
  b->printf("task=[%c:%lx] %s=%lx fpage=[%u/", r->map ? 'M' : 'U', Ul(r->task),
            r->map ? "snd_base" : "mask", Ul(r->word2), unsigned((fp >> 6) & 0x3f));
  switch ((fp >> 4) & 3)
    {
    case 1: b->printf("mem] addr=%lx", Ul(fp & ~Mword(0xfff))); break;
    case 2: b->printf("io] port=%lx", Ul(fp >> 12)); break;
    case 3: b->printf("obj] cap=C:%lx", Ul(fp >> 12)); break;
    default: b->printf("spc] fpage=%lx", Ul(fp)); break;
    }
}

void print_timer(String_buffer *b, Tbuf_entry const *e)
{ b->printf("u-ip=0x%lx", Ul(e->data<Timer_rec>()->user_ip)); }

// This and the next function only swap the arguments, since the public functions take the entry
// first and Print takes the buffer first.
void print_exception(String_buffer *b, Tbuf_entry const *e) { format_exception_entry(e, b); }
void print_vcpu(String_buffer *b, Tbuf_entry const *e) { format_vcpu_entry(e, b); }

// The step of a DRQ entry as its role in the request's group.
Unsigned8 drq_role(Tbuf_entry const *e)
{
  // Indexed by the step: 0 opens the group, 5 closes it, and 1 to 4 become the rising roles 3 to
  // 6, which keep the steps in order. Unknown steps join no group.
  static Unsigned8 const roles[] = {Trace_formatter::Opens, 3, 4, 5, 6, Trace_formatter::Closes};
  Mword const op = e->data<Drq_rec>()->op;
  return op < 6 ? roles[op] : Unsigned8(Trace_formatter::No_group);
}

}

void Event_formatter::print(String_buffer *buf, Tbuf_entry const *e) const { _print(buf, e); }

Unsigned8 Drq_formatter::group_role(Tbuf_entry const *e) const { return drq_role(e); }

Unsigned8 Drq_formatter::pair_role(Tbuf_entry const *e, Tbuf_entry const *other) const
{
  // The type is tested first below, so b is read only once other is known to be a DRQ entry too.
  // Equal function and request addresses make the two belong together, and the role returned is
  // that of other.
  Drq_rec const *a = e->data<Drq_rec>(), *b = other->data<Drq_rec>();
  if (formatter_of_type(other->type) != this || a->func != b->func || a->rq != b->rq)
    return No_group;
  return drq_role(other);
}

void format_exception_entry(Tbuf_entry const *e, String_buffer *b)
{
  b->printf("#%02x: err=%08lx @ %08lx", 0U, Ul(e->data<Exception_rec>()->error), Ul(e->ip));
}

void format_vcpu_entry(Tbuf_entry const *e, String_buffer *b)
{
  Vcpu_rec const *r = e->data<Vcpu_rec>();
  // The kinds share the record's fields, so a field's name does not always tell its content: a
  // page fault keeps its fault address in sp, and an IPC keeps the sender's address in pc and the
  // task in state.
  switch (r->kind)
    {
    case Vcpu_rec::Ret:
    // Shares the line of Ret and differs only in the prefix, which makes it "fret".
    case Vcpu_rec::Resume:
      b->printf("%sret pc=%lx sp=%lx state=%lx task=D:%lx", r->kind == Vcpu_rec::Ret ? "" : "f",
                Ul(r->pc), Ul(r->sp), Ul(r->state), Ul(r->task));
      break;
    case Vcpu_rec::Pf:
      b->printf("pf  pc=%lx pfa=%lx err=%lx state=%lx task=D:%lx", Ul(r->pc), Ul(r->sp),
                Ul(r->error), Ul(r->state), Ul(r->task));
      break;
    case Vcpu_rec::Exc:
      b->printf("exc #%x err=%lx pc=%lx sp=%lx state=%lx task=D:%lx", unsigned(r->exc),
                Ul(r->error), Ul(r->pc), Ul(r->sp), Ul(r->state), Ul(r->task));
      break;
    case Vcpu_rec::Ipc:
      b->printf("ipc from D:%lx task=D:%lx sp=%lx", id_of(r->pc), Ul(r->state), Ul(r->sp));
      break;
    default:
      b->printf("vcpu: unknown");
      break;
    }
}

namespace Tbuf_fmt {

// Constant-initialised, so the formatters are usable before any constructor has run. The extern
// declarations in the header give these const objects external linkage.
constinit Event_formatter const context_switch(print_csw);
constinit Event_formatter const sched(print_sched);
// Drq_formatter adds the group and pair roles to the printing; the other objects are plain
// Event_formatters.
constinit Drq_formatter const drq(print_drq);
constinit Event_formatter const rcu(print_rcu);
constinit Event_formatter const irq(print_irq);
constinit Event_formatter const kobject(print_kobject);
constinit Event_formatter const kobject_create(print_create);
constinit Event_formatter const nothing(print_nothing);
constinit Event_formatter const migration(print_migration);
constinit Event_formatter const invalid_handler(print_invalid_handler);
constinit Event_formatter const invalid_pager(print_invalid_pager);
constinit Event_formatter const exception(print_exception);
constinit Event_formatter const ex_regs(print_ex_regs);
constinit Event_formatter const gate(print_gate);
constinit Event_formatter const task_map(print_task_map);
constinit Event_formatter const timer(print_timer);
constinit Event_formatter const vcpu(print_vcpu);

}
