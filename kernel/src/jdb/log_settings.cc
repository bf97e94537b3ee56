/*
 * Decides which invocations and page faults are logged, switches the two traces and describes
 * their state as text. The mode setters change log_settings together with the system call table's
 * entry or page-fault switch, so that the words and the installed code agree. The filters and the
 * status functions read the same words; the status spells out the restrictions that the filters
 * apply.
 */
#include "log_settings.h"

#include "log_point.h"
#include "string_buffer.h"
#include "sys_call_table.h"
#include "tbuf_event_formatters.h"
#include "thread.h"

constinit Log_settings log_settings;

namespace {

typedef unsigned long Ul;

enum : Mword { Sel_invalid_cap = 0x800 };
enum : long { Debugger_protocol = -23 };

// A restriction rejects when "it is the one" equals its exclude flag.
bool passes(Mword restrict_to, Mword negate, Mword id)
{ return !restrict_to || (id == restrict_to) != bool(negate); }

}

bool Log_settings::ipc_logged(Mword thread, Mword task, Mword selector, Mword tag) const
{
  // All conditions must hold. With ipc_thread = 1, thread 1 passes and 3 does not; with the negate
  // word set it is the reverse, and a restriction of 0 passes everyone. The tag is shifted as a
  // signed value so that a negative label in its upper bits keeps its sign and can equal -23.
  return ipc_enabled && passes(ipc_thread, ipc_thread_negate, thread)
         && !(ipc_send_only && (selector & Sel_invalid_cap))
         && passes(ipc_task, ipc_task_negate, task)
         && Smword(tag) >> 16 != Debugger_protocol;
}

bool Log_settings::pf_logged(Mword thread, Address pfa) const
{
  if (!pf_enabled || !passes(pf_thread, pf_thread_negate, thread))
    return false;
  // Only two zeros mean no range; a low bound of 0 with a nonzero high bound is a real range
  // starting at 0.
  if (!pf_low && !pf_high)
    return true;
  // A range entered the wrong way round excludes, as the status says.
  if (pf_low <= pf_high)
    return pfa >= pf_low && pfa <= pf_high;
  // With pf_low = 0x2000 and pf_high = 0x1000, faults below 0x1000 or above 0x2000 are logged, and
  // both bounds themselves are not.
  return pfa < pf_high || pfa > pf_low;
}

void set_ipc_logging(unsigned mode)
{
  switch (mode)
    {
    case 0:
      log_settings.ipc_enabled = 0;
      log_settings.ipc_slow_path = 0;
      Sys_call_table::set_invoke_entry(Thread::sys_invoke);
      break;
    case 1:
    case 2:
      log_settings.ipc_enabled = 1;
      log_settings.ipc_to_buffer = mode == 2;
      log_settings.ipc_slow_path = 0;
      Sys_call_table::set_invoke_entry(Thread::sys_invoke_logged);
      break;
    case 3:
      // ipc_enabled is left as it was. After mode 2 the status therefore still reads as enabled,
      // although the normal entry is installed; after mode 0 it reads as disabled and names the
      // slow path.
      log_settings.ipc_slow_path = 1;
      Sys_call_table::set_invoke_entry(Thread::sys_invoke);
      break;
    default:
      break;
    }
}

void set_pf_logging(unsigned mode)
{
  if (mode > 2)
    return;
  log_settings.pf_enabled = mode != 0;
  // Switching off keeps the last destination; only modes 1 and 2 choose one.
  if (mode)
    log_settings.pf_to_buffer = mode == 2;
  Sys_call_table::set_page_fault_logging(mode != 0);
}

void show_ipc_log_status(String_buffer *b)
{
  Log_settings const &s = log_settings;
  if (!s.ipc_enabled)
    b->printf("IPC logging disabled -- using the IPC %s path", s.ipc_slow_path ? "slow" : "C fast");
  else
    {
      b->printf("IPC logging%s%s enabled%s", s.ipc_results ? " incl. results" : "",
                s.ipc_to_buffer ? " to tracebuffer" : "",
                s.ipc_to_buffer ? "" : " (exit with 'i', proceed with other key)");
      if (s.ipc_thread)
        b->printf("\n    restricted to thread%s %lx%s", s.ipc_thread_negate ? "s !=" : "",
                  Ul(s.ipc_thread), s.ipc_send_only ? ", snd-only" : "");
      if (s.ipc_task)
        b->printf("\n    restricted to task%s %lx", s.ipc_task_negate ? "s !=" : "",
                  Ul(s.ipc_task));
    }
  b->printf("\n");
}

void show_pf_log_status(String_buffer *b)
{
  Log_settings const &s = log_settings;
  if (!s.pf_enabled)
    b->printf("PF logging disabled");
  else
    {
      // This switch gates no log point: the event "Page fault results" is
      // only shown here.
      bool const results = LOG_POINT_TYPE("Page fault results", "pfr", Tbuf_fmt::nothing);
      b->printf("PF logging%s%s enabled", results ? " incl. results" : "",
                s.pf_to_buffer ? " to tracebuffer" : "");
      if (s.pf_thread)
        b->printf(", restricted to thread%s %lx", s.pf_thread_negate ? "s !=" : "",
                  Ul(s.pf_thread));
      if (s.pf_low || s.pf_high)
        {
          // The range continues the thread restriction's phrase if there is one, and otherwise
          // starts its own.
          b->printf("%s", s.pf_thread ? " and " : ", restricted to ");
          // The same comparison as in pf_logged(), so the text matches what is filtered. Equal
          // bounds describe a single address.
          if (s.pf_low <= s.pf_high)
            b->printf("%08lx <= pfa <= %08lx", Ul(s.pf_low), Ul(s.pf_high));
          else
            b->printf("pfa < %08lx || pfa > %08lx", Ul(s.pf_high), Ul(s.pf_low));
        }
    }
  b->printf("\n");
}
