// The formatters of the kernel's log events: what an event's entry prints
// after the common head of the line. The log points name them in their
// records of the log-event table.
#pragma once

#include "trace_formatter.h"

class Event_formatter : public Trace_formatter
{
public:
  typedef void Print(String_buffer *buf, Tbuf_entry const *e);

  constexpr explicit Event_formatter(Print *p) : _print(p) {}
  void print(String_buffer *buf, Tbuf_entry const *e) const override;

private:
  Print *_print;
};

// DRQ entries of one request form a group, ordered by their step.
class Drq_formatter : public Event_formatter
{
public:
  using Event_formatter::Event_formatter;
  Unsigned8 group_role(Tbuf_entry const *e) const override;
  Unsigned8 pair_role(Tbuf_entry const *e, Tbuf_entry const *other) const override;
};

namespace Tbuf_fmt {

extern Event_formatter const context_switch;
extern Event_formatter const sched;
extern Drq_formatter const drq;
extern Event_formatter const rcu;
extern Event_formatter const irq;
extern Event_formatter const kobject;
extern Event_formatter const kobject_create;
extern Event_formatter const nothing;
extern Event_formatter const migration;
extern Event_formatter const invalid_handler;
extern Event_formatter const invalid_pager;
extern Event_formatter const exception;
extern Event_formatter const ex_regs;
extern Event_formatter const gate;
extern Event_formatter const task_map;
extern Event_formatter const timer;
extern Event_formatter const vcpu;

}

// The print functions that the debugger itself provides for its events.
void format_exception_entry(Tbuf_entry const *e, String_buffer *buf);
void format_vcpu_entry(Tbuf_entry const *e, String_buffer *buf);
