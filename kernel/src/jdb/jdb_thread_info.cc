/*
 * Prints single thread fields for the control-block view and the thread lists. print_state_bits()
 * does the width accounting, and print_state() chains its calls by passing on the columns left.
 * The other functions first test the state bits, because the partner, queue and vCPU fields are
 * shown only in matching states.
 */
#include "jdb_thread_info.h"

#include <string.h>

#include "irq_object.h"
#include "jdb.h"
#include "jdb_kobject.h"
#include "thread.h"

namespace {

// The index is the bit number, so the order must follow the state bits; bracketed entries hold the
// place of bits shown by value.
char const *const state_names[] = {
  "ready", "drq_rdy", "send", "rcv_wait", "rcv_in_progr", "transfer", "<0x40>", "cancel",
  "timeout", "dead", "suspended", "<0x800>", "migrate", "resched", "<0x4000>", "fpu", "alien",
  "dealien", "exc_progr", "<0x80000>", "drq", "lock_wait", "vcpu", "vcpu_user",
  "vcpu_fpu_disabled", "vcpu_ext",
};

// The partner word of a semaphore wait.
enum : Address { Sem_partner = 5 };

}

unsigned Jdb_thread_info::print_state_bits(Mword state, unsigned width)
{
  unsigned printed = 0;
  char const *sep = "";
  for (unsigned bit = 0; bit < sizeof(state_names) / sizeof(state_names[0]); ++bit)
    {
      if (!(state & (Mword(1) << bit)))
        continue;
      char const *name = state_names[bit];
      // The separator counts towards the width, so a name is printed whole or not at all.
      unsigned const len = strlen(sep) + strlen(name);
      if (width && printed + len > width)
        {
          if (printed + 4 <= width)
            Jdb::printf(",...");
          return 0;
        }
      Jdb::printf("%s%s", sep, name);
      printed += len;
      sep = ",";
    }
  return width ? width - printed : 0;
}

void Jdb_thread_info::print_state(Thread const *t, unsigned width)
{
  unsigned rest = print_state_bits(t->state(false), width);
  Mword const add = t->pending_set(), del = t->pending_clear();
  // Both " [add: " and "; del: " take 7 columns. More than 7 must be left, since a remainder of
  // exactly 0 would mean "no limit" to print_state_bits().
  if ((!add && !del) || rest <= 7)
    return;
  Jdb::printf(" [add: ");
  rest = print_state_bits(add, rest - 7);
  if (rest > 7)
    {
      Jdb::printf("; del: ");
      rest = print_state_bits(del, rest - 7);
    }
  if (rest)
    Jdb::printf("]");
}

bool Jdb_thread_info::in_receive_wait(Thread const *t)
{ return (t->state(false) & Thread_ipc_mask) == Thread_rcv_wait; }

void Jdb_thread_info::print_partner(Thread const *t, unsigned width)
{
  Address const p = reinterpret_cast<Address>(t->rcv_partner());
  // The semaphore mark is compared before the object lookup because it is not an address. After an
  // object's ID, a blank marks a thread, '*' an interrupt object and '?' anything else.
  if (!in_receive_wait(t))
    Jdb::printf("%*s ", int(width), " ");
  else if (!p)
    Jdb::printf("%*s ", int(width), "-");
  else if (p == Sem_partner)
    Jdb::printf("%*s ", int(width), "Sem");
  else if (Kobject *o = Jdb_kobject::object_at(p))
    Jdb::printf("%*lx%c", int(width), static_cast<unsigned long>(o->dbg_id()),
                dyn_cast<Thread>(o) ? ' ' : Irq_object::from(o) ? '*' : '?');
  else
    Jdb::printf("\e[31;1m%p\e[m ", reinterpret_cast<void *>(p));
}

void Jdb_thread_info::print_polled(Thread const *t, unsigned width)
{
  if (t->state(false) & Thread_send_wait)
    Jdb_kobject::print_uid(reinterpret_cast<Address>(t->wait_queue()), int(width));
  else
    Jdb::printf("   ");
}

bool Jdb_thread_info::vcpu_state(Thread const *t, Zv::Vcpu_state *s)
{
  // The tests run left to right, so the area is read only if the thread has one; peek_task()
  // answers 0 on success.
  return (t->state(false) & Thread_vcpu_enabled) && t->vcpu_state()
         && !Jdb::peek_task(Jdb_address{Jdb_address::Kernel, t->vcpu_state()}, s, sizeof(*s));
}
