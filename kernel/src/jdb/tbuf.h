// The trace buffer: a ring of 64-byte entries that the kernel's log points
// write on every CPU without a lock, and that only the debugger reads.
//
// A writer takes an entry with new_entry, which hands out the next slot
// with its number raised by 1000, fills it and commits it last by taking
// the 1000 off again; a reader sees an entry whose number is not below the
// counter as not yet committed. Indices of the reading side count back
// from the newest entry (index 0); the visible ones skip the entries that
// the viewer's filter hides.
#pragma once

#include "tbuf_entry.h"
#include "types.h"

class Trace_formatter;

// The status page: words 3-14 are the kernel's event counters.
struct Tbuf_status
{
  enum : unsigned { Kern_cnt_first = 3, Kern_cnt_count = 12 };
  Unsigned32 words[1024];

  Unsigned32 *kern_cnt(unsigned i) { return &words[Kern_cnt_first + i]; }
};

class Tbuf
{
public:
  typedef Unsigned64 Tsc_reader();
  typedef Mword Counter_reader();

  enum : Unsigned32
  {
    Min_entries = 64,
    Default_entries = 32768,
    Max_entries = 0x200000,
    Max_bytes = 0x200000,
  };

  // Start-up: sizes the ring after "-tbuf_entries", maps it and clears it.
  // Runs once; later calls do nothing.
  static void init();
  // The ring size for a wanted number of entries; panics beyond the limit.
  static Unsigned32 entries_for(Unsigned32 wanted);
  // Maps the status page and the entry pages: the bytes mapped.
  static size_t alloc_memory(size_t bytes);
  static size_t max_size() { return Max_bytes; }
  // The ring over memory the caller has (start-up and tests).
  static void setup(Tbuf_entry *buffer, Unsigned32 entries, Tbuf_status *status);

  // ------------------------------------------------------------ writing
  // Any context, interrupts on or off; never fails.
  static Tbuf_entry *new_entry();
  static void commit(Tbuf_entry *e)
  { __atomic_store_n(&e->number, e->number - Tbuf_entry::Uncommitted, __ATOMIC_RELEASE); }

  // slot 0 feeds pmc1, slot 1 pmc2; null is the reader of 0; other slots
  // are ignored.
  static void set_counter_reader(unsigned slot, Counter_reader *r);
  static Counter_reader *counter_reader(unsigned slot)
  { return slot < 2 ? _counter_reader[slot] : read_zero; }
  static void set_formatter(unsigned type, Trace_formatter const *f);
  static Trace_formatter const *formatter(unsigned type)
  { return type < Tbuf_entry::Dynentries ? _formatter[type] : nullptr; }

  // ------------------------------------------------------------ reading
  // Debugger only, the other CPUs stopped.
  static void clear();
  static Tbuf_entry *lookup(Mword idx);
  static Tbuf_entry *lookup_visible(Mword idx);
  static Mword index_of(Tbuf_entry const *e);
  static Mword visible_index_of(Tbuf_entry const *e);
  // The (visible) index of the entry numbered n; -1 none, -2 hidden.
  static Smword search_number(Unsigned32 n);
  static bool event(Mword idx, Unsigned32 *number, Unsigned32 *kclock, Unsigned64 *tsc,
                    Unsigned32 *pmc1, Unsigned32 *pmc2, bool *committed);
  // Against the next older visible entry (of the same CPU for tsc).
  static bool diff_tsc(Mword idx, Signed64 *delta);
  static bool diff_counter(Mword idx, unsigned which, Signed32 *delta);
  static bool entry_context_ip(Mword idx, Mword *ctx, Mword *ip);

  static Unsigned32 max_entries() { return _max_entries; }
  static Unsigned32 counter() { return __atomic_load_n(&_counter, __ATOMIC_ACQUIRE); }
  // Entries held: the counter, up to the ring's size.
  static Unsigned32 entries();
  static size_t size() { return size_t(_max_entries) * sizeof(Tbuf_entry); }
  static Tbuf_entry *buffer() { return _buffer; }
  static Tbuf_status *status() { return _status; }
  static bool filter_enabled() { return _filter_enabled; }
  // Also after hiding or showing entries anew.
  static void set_filter_enabled(bool on)
  {
    _filter_enabled = on;
    _visible.valid = false;
  }

private:
  static Mword read_zero() { return 0; }
  static Tbuf_entry *slot(Unsigned32 n) { return _buffer + (n & (_max_entries - 1)); }

  // The visible entry found last: its visible and its unfiltered index.
  struct Visible
  {
    Mword idx, raw;
    Unsigned32 counter;
    bool valid;
  };
  static Visible _visible;

  static Tbuf_entry *_buffer;
  static Tbuf_status *_status;
  static Unsigned32 _max_entries;
  static Unsigned32 _counter;
  static bool _filter_enabled;
  static bool _initialised;
  static Tsc_reader *_tsc;
  static Counter_reader *_counter_reader[2];
  static Trace_formatter const *_formatter[Tbuf_entry::Dynentries];
};
