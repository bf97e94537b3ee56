/*
 * Builds the table of log events and switches, finds and formats them through it.
 * init_log_event_table() has to run first: it sorts the records and splits them at distinct_end,
 * and the other functions rely on that split. A record's index in the front part fixes its dynamic
 * type, which switching writes into the patch bytes and formatter_of_type() turns back into the
 * record.
 */
#include "log_event_table.h"

#include <string.h>

#include "code_patch.h"
#include "tbuf.h"
#include "tbuf_entry.h"

constinit Log_event_table log_event_table;

char const *Log_event::tag() const { return name + strlen(name) + 1; }

bool Log_event::same_event(Log_event const &o) const
{ return !strcmp(name, o.name) && !strcmp(tag(), o.tag()) && fmt == o.fmt; }

Log_event *Log_event_table::of_type(unsigned type) const
{
  // The lower bound is tested first, so the unsigned subtraction after it can't wrap.
  if (type < Tbuf_entry::Dynentries || type - Tbuf_entry::Dynentries >= distinct())
    return nullptr;
  return first + (type - Tbuf_entry::Dynentries);
}

unsigned Log_event_table::type_of(Log_event const *r) const
{ return Tbuf_entry::Dynentries + unsigned(r - first); }

void init_log_event_table(Log_event *first, Log_event *end)
{
  // A stable exchange sort: a record moves only past a greater name.
  for (Log_event *i = first + 1; i < end; ++i)
    for (Log_event *j = i; j > first && strcmp(j[-1].name, j->name) > 0; --j)
      {
        Log_event t = j[-1];
        j[-1] = *j;
        *j = t;
      }

  // Later records of an event go behind all others, in their order.
  Log_event *distinct_end = end;
  // After a move i stays put, because the next record has slid into its place. Records A A A B
  // become A B A A, with distinct_end behind B; lowering distinct_end keeps the moved ones from
  // being visited again.
  for (Log_event *i = first + 1; i < distinct_end;)
    if (i->same_event(i[-1]))
      {
        Log_event d = *i;
        memmove(i, i + 1, (end - i - 1) * sizeof(*i));
        end[-1] = d;
        --distinct_end;
      }
    else
      ++i;

  log_event_table = {first, distinct_end, end};
}

extern "C" Log_event _log_events_start[], _log_events_end[];

void init_log_event_table() { init_log_event_table(_log_events_start, _log_events_end); }

Unsigned8 log_event_value(Log_event const *r)
{ return r->patch ? __atomic_load_n(r->patch, __ATOMIC_RELAXED) : 0; }

void set_log_event(Log_event const *r, Unsigned8 value)
{
  for (Log_event const *i = log_event_table.first; i < log_event_table.end; ++i)
    if (i->patch && (i == r || i->same_event(*r)))
      Code_patch::write_byte(i->patch, value);
}

void switch_log_event(Log_event const *r, bool on)
{
  // The type is that of the event's distinct record.
  Log_event const *d = log_event_table.first;
  // r may be a duplicate, whose own index would give a type outside the distinct range, so its
  // event is looked up in the front part. Without a match nothing is switched.
  while (d < log_event_table.distinct_end && !d->same_event(*r))
    ++d;
  if (d < log_event_table.distinct_end)
    set_log_event(d, on ? log_event_table.type_of(d) : 0);
}

Log_event *find_log_event(char const *text, Log_event *start)
{
  // Names and tags must match in full. To continue a search, pass the record after the last hit.
  for (Log_event *i = start; i < log_event_table.distinct_end; ++i)
    if (!strcmp(i->name, text) || !strcmp(i->tag(), text))
      return i;
  return nullptr;
}

Trace_formatter const *formatter_of_type(unsigned type)
{
  // Drops flag bits such as Hidden before the type is compared.
  type &= Tbuf_entry::Type_mask;
  if (type < Tbuf_entry::Dynentries)
    return Tbuf::formatter(type);
  Log_event const *r = log_event_table.of_type(type);
  return r ? r->fmt : nullptr;
}
