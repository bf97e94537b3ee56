// The table of the kernel's switchable log points: one record per site,
// collected by the linker from the sites themselves. At start-up it is
// sorted by name and the records of one event (same name, tag and
// formatter) after the first are moved behind the distinct ones; an
// event's dynamic entry type is 9 + the index of its distinct record.
// Switching an event writes its type, or 0, into the patch byte of every
// record of the event.
#pragma once

#include "types.h"

class Trace_formatter;

// One site: 12 bytes.
struct Log_event
{
  char const *name;                    // long name, NUL, short tag, NUL
  Unsigned8 *patch;                    // the switch byte; may be null
  Trace_formatter const *fmt;

  char const *tag() const;
  bool same_event(Log_event const &o) const;
};

struct Log_event_table
{
  Log_event *first = nullptr;
  Log_event *distinct_end = nullptr;   // the duplicates follow up to end
  Log_event *end = nullptr;

  unsigned size() const { return unsigned(end - first); }
  unsigned distinct() const { return unsigned(distinct_end - first); }
  // The record of a dynamic type, or null.
  Log_event *of_type(unsigned type) const;
  unsigned type_of(Log_event const *r) const;
};

extern Log_event_table log_event_table;

// Sorts and de-duplicates [first, end) and makes it the table.
void init_log_event_table(Log_event *first, Log_event *end);
// The kernel's own records (start-up).
void init_log_event_table();

// The event's switch, 0 when off.
Unsigned8 log_event_value(Log_event const *r);
// Writes value into the switch of r and of every record of the same event.
void set_log_event(Log_event const *r, Unsigned8 value);
// On with its dynamic type, or off.
void switch_log_event(Log_event const *r, bool on);
// The first distinct record at or after start whose name or tag is text.
Log_event *find_log_event(char const *text, Log_event *start);

// The formatter of an entry type: the registered one of a fixed type, the
// event's of a dynamic type.
Trace_formatter const *formatter_of_type(unsigned type);
