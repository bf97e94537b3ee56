// The IPC and page-fault traces of threads: entries of the trace buffer,
// or printed at once, as the debugger's log settings say. Both ways are
// switched in by the debugger (sys_call_table.h); while they are off the
// kernel runs past them.

#include <zv/cap_selector.h>
#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cpu_lock.h"
#include "exec_trace.h"
#include "kobject_dbg.h"
#include "log_settings.h"
#include "proc.h"
#include "syscalls.h"
#include "task.h"
#include "tbuf.h"
#include "tbuf_output.h"
#include "thread.h"

namespace {

// An entry of the ring, or the caller's when it is printed at once.
Tbuf_entry *trace_entry(bool to_buffer, Tbuf_entry *own, Mword type, Mword ip)
{
  if (to_buffer)
    return Exec_trace::begin(type, ip);
  Exec_trace::fill_head(own, type, ip);
  own->number = 0;
  return own;
}

void finish(Tbuf_entry *e, bool to_buffer, char const *name)
{
  if (to_buffer)
    Exec_trace::commit(e);
  else if (print_entry_now)
    print_entry_now(e, name);
}

Mword debug_id_of(Kobject_interface *o)
{ return o ? o->registry_entry()->dbg_id() : ~0UL; }

}

void Thread::sys_invoke_logged(Kernel_entry_frame *f)
{
  Thread *t = current_thread();
  Log_settings const &s = log_settings;
  Mword const selector = f->r[Reg_selector];
  if (!s.ipc_logged(t->Kobject::dbg_id(), Task::of(t->space())->dbg_id(), selector,
                    f->r[Reg_tag]))
    {
      sys_invoke(f);
      return;
    }

  Zv::Utcb const *utcb = t->access_utcb();
  bool const to_buffer = s.ipc_to_buffer;
  Tbuf_entry own{};
  Tbuf_entry *e = trace_entry(to_buffer, &own, Tbuf_entry::Ipc, f->pc);
  Mword const timeouts = f->r[Reg_timeouts];
  *e->data<Exec_trace::Ipc_rec>() = Exec_trace::Ipc_rec{
    f->r[Reg_tag], utcb ? utcb->values[0] : 0, utcb ? utcb->values[1] : 0, selector,
    debug_id_of(Syscall_target::find(t, selector, false).obj), f->r[Reg_label],
    Unsigned16(timeouts), Unsigned16(timeouts >> 16)};
  // The number that the result names; the ring may reuse the entry meanwhile.
  Unsigned32 const number = to_buffer ? e->number - Tbuf_entry::Uncommitted : 0;
  finish(e, to_buffer, "IPC");

  sys_invoke(f);

  if (!s.ipc_enabled || !s.ipc_results)
    return;
  bool const to_buffer_now = s.ipc_to_buffer;
  e = trace_entry(to_buffer_now, &own, Tbuf_entry::Ipc_res, f->pc);
  Mword const op = Cap_selector(selector).op();
  *e->data<Exec_trace::Ipc_res_rec>() = Exec_trace::Ipc_res_rec{
    f->r[Reg_tag], utcb ? utcb->values[0] : 0, utcb ? utcb->values[1] : 0,
    utcb ? utcb->error : 0, f->r[Reg_label], number,
    Unsigned8((op & ZV_SYSF_SEND) || !op), 0};
  finish(e, to_buffer_now, "IPC result");
}

void Thread::log_page_fault(Thread *t, Address pfa, Mword error, Mword pc)
{
  Log_settings const &s = log_settings;
  if (!s.pf_logged(t->Kobject::dbg_id(), pfa))
    return;
  Proc::Status st = Proc::cli_save();
  bool const to_buffer = s.pf_to_buffer;
  Tbuf_entry own{};
  Tbuf_entry *e = trace_entry(to_buffer, &own, Tbuf_entry::Pf, pc);
  *e->data<Exec_trace::Pf_rec>() = Exec_trace::Pf_rec{pfa, error,
                                                       reinterpret_cast<Mword>(t->space())};
  finish(e, to_buffer, "PF");
  Proc::sti_restore(st);
}
