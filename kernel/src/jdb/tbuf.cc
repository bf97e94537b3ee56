/*
 * Hands out the slots of the trace ring through one atomic counter and finds entries again by
 * index, by number or by their distance to an older one. The counter alone places an entry: its
 * low bits give the slot, and its distance to an entry's number tells whether that entry is still
 * held. Filtered lookups walk from a remembered position, which clearing, a new filter setting or
 * a moved counter makes void. setup has to run before an entry is taken.
 */
#include "tbuf.h"

#include "panic.h"
#include "timer_regs.h"

constinit Tbuf_entry *Tbuf::_buffer;
constinit Tbuf_status *Tbuf::_status;
constinit Unsigned32 Tbuf::_max_entries;
constinit Unsigned32 Tbuf::_counter;
constinit bool Tbuf::_filter_enabled;
constinit Tbuf::Visible Tbuf::_visible;
constinit bool Tbuf::_initialised;
constinit Tbuf::Tsc_reader *Tbuf::_tsc = Timer_regs::cntpct;
// Never null, so new_entry can call both readers without a check.
constinit Tbuf::Counter_reader *Tbuf::_counter_reader[2] = {Tbuf::read_zero, Tbuf::read_zero};
constinit Trace_formatter const *Tbuf::_formatter[Tbuf_entry::Dynentries];

Unsigned32 Tbuf::entries_for(Unsigned32 wanted)
{
  // Stays a power of two, since slot and index_of mask with the size less one: 100 wanted gives
  // 128, and 0 gives 64.
  Unsigned32 n = Min_entries;
  while (n < wanted && n < Max_entries)
    n <<= 1;
  if (n < wanted)
    panic("Cannot allocate more than %u entries for tracebuffer.\n", unsigned(n));
  return n;
}

void Tbuf::setup(Tbuf_entry *buffer, Unsigned32 entries, Tbuf_status *status)
{
  _buffer = buffer;
  _max_entries = entries;
  _status = status;
  status->words[0] = status->words[1] = status->words[2] = 0;
  // Comes last, as it walks the buffer and size stored above.
  clear();
}

Tbuf_entry *Tbuf::new_entry()
{
  Unsigned32 const n = __atomic_fetch_add(&_counter, 1, __ATOMIC_SEQ_CST);
  Tbuf_entry *e = slot(n);
  __atomic_store_n(&e->number, n + Tbuf_entry::Uncommitted, __ATOMIC_RELAXED);
  e->tsc = _tsc();
  e->pmc1 = _counter_reader[0]();
  e->pmc2 = _counter_reader[1]();
  // The other fields still hold what the slot had before; the caller sets them and then commits.
  return e;
}

void Tbuf::set_counter_reader(unsigned slot, Counter_reader *r)
{
  if (slot < 2)
    _counter_reader[slot] = r ? r : read_zero;
}

void Tbuf::set_formatter(unsigned type, Trace_formatter const *f)
{
  if (type < Tbuf_entry::Dynentries)
    _formatter[type] = f;
}

// ------------------------------------------------------------- reading

void Tbuf::clear()
{
  for (Unsigned32 i = 0; i < _max_entries; ++i)
    _buffer[i].type = Tbuf_entry::Free;
  __atomic_store_n(&_counter, 0, __ATOMIC_RELEASE);
  // The counter may later reach the remembered value again, so comparing counters would not notice
  // the clearing.
  _visible.valid = false;
}

Unsigned32 Tbuf::entries()
{
  Unsigned32 const c = counter();
  return c < _max_entries ? c : _max_entries;
}

Tbuf_entry *Tbuf::lookup(Mword idx)
{
  if (idx >= entries())
    return nullptr;
  // With counter 70 and 64 slots, index 0 is number 69 in slot 5.
  return slot(counter() - 1 - idx);
}

Tbuf_entry *Tbuf::lookup_visible(Mword idx)
{
  if (!_filter_enabled)
    return lookup(idx);

  // Readers go through the visible entries one after the other: the walk
  // starts at the visible entry found last, as long as the ring and the
  // filter are as they were then.
  Visible &v = _visible;
  if (!v.valid || v.counter != counter())
    v = {0, 0, counter(), false};
  Mword const n = entries();
  if (!v.valid)
    {
      while (v.raw < n && lookup(v.raw)->hidden())
        ++v.raw;
      // valid is still false here, so the next call starts over at the newest entry.
      if (v.raw == n)
        return nullptr;
      v.valid = true;
    }
  while (v.idx < idx)
    {
      // Walks on a copy, so that running out of entries leaves the last found position intact.
      Mword r = v.raw + 1;
      while (r < n && lookup(r)->hidden())
        ++r;
      if (r >= n)
        return nullptr;
      v.raw = r;
      ++v.idx;
    }
  while (v.idx > idx)
    {
      // Needs no lower bound: v.idx above idx means that a newer visible entry exists.
      Mword r = v.raw - 1;
      while (lookup(r)->hidden())
        --r;
      v.raw = r;
      --v.idx;
    }
  return lookup(v.raw);
}

Mword Tbuf::index_of(Tbuf_entry const *e)
{ return (counter() - 1 - Mword(e - _buffer)) & (_max_entries - 1); }

Mword Tbuf::visible_index_of(Tbuf_entry const *e)
{
  // Expects a visible entry. If raw indices 1 and 2 are hidden, raw index 3 counts two visible
  // ones and gives 1.
  Mword const idx = index_of(e);
  if (!_filter_enabled)
    return idx;
  Mword visible = 0;
  for (Mword i = 0; i <= idx; ++i)
    if (!lookup(i)->hidden())
      ++visible;
  return visible - 1;
}

Smword Tbuf::search_number(Unsigned32 n)
{
  Unsigned32 const c = counter();
  // With counter 70 and 64 slots, number 6 is the oldest held; 5 is 65 back and overwritten.
  if (n == ~0U || n >= c || c - n > entries())
    return -1;
  Tbuf_entry const *e = slot(n);
  if (e->number != n)
    return -1;
  if (e->hidden())
    return -2;
  return Smword(visible_index_of(e));
}

bool Tbuf::event(Mword idx, Unsigned32 *number, Unsigned32 *kclock, Unsigned64 *tsc,
                 Unsigned32 *pmc1, Unsigned32 *pmc2, bool *committed)
{
  Tbuf_entry const *e = lookup_visible(idx);
  if (!e)
    return false;
  // Pairs with the release store in commit: whoever reads the committed number also sees the
  // fields written before it.
  Unsigned32 const nr = __atomic_load_n(&e->number, __ATOMIC_ACQUIRE);
  if (number)
    *number = nr;
  if (kclock)
    *kclock = e->kclock;
  if (tsc)
    *tsc = e->tsc;
  if (pmc1)
    *pmc1 = e->pmc1;
  if (pmc2)
    *pmc2 = e->pmc2;
  if (committed)
    *committed = counter() > nr;
  return true;
}

bool Tbuf::diff_tsc(Mword idx, Signed64 *delta)
{
  Tbuf_entry const *e = lookup_visible(idx);
  if (!e)
    return false;
  for (Tbuf_entry const *o; (o = lookup_visible(++idx));)
    if (o->cpu == e->cpu)
      {
        *delta = Signed64(e->tsc - o->tsc);
        return true;
      }
  return false;
}

bool Tbuf::diff_counter(Mword idx, unsigned which, Signed32 *delta)
{
  // An unknown counter has no difference: failing keeps the caller from
  // showing a value that was never computed.
  if (which > 1)
    return false;
  Tbuf_entry const *e = lookup_visible(idx);
  // The neighbour may come from another CPU. The difference is taken in 32 bits, so a counter that
  // wrapped from 0xfffffffe to 5 still gives 7.
  Tbuf_entry const *o = lookup_visible(idx + 1);
  if (!e || !o)
    return false;
  *delta = which ? Signed32(e->pmc2 - o->pmc2) : Signed32(e->pmc1 - o->pmc1);
  return true;
}

bool Tbuf::entry_context_ip(Mword idx, Mword *ctx, Mword *ip)
{
  Tbuf_entry const *e = lookup_visible(idx);
  if (!e)
    return false;
  *ctx = e->ctx;
  *ip = e->ip;
  return true;
}
