/*
 * Turns a raw trace entry into text by its type: low types go through a table of print functions,
 * higher ones through the log event table, and the rest get a placeholder. init_tbuf_output fills
 * the first table, sets how IPC entries pair with their results and installs the console log.
 * format_entry_header works out the thread text and its column width and hands both to the chosen
 * function, so that columns line up. Tags, timeouts, selectors and error words are decoded here
 * with literal masks, which must match the layout of the records.
 */
#include "tbuf_output.h"

#include <stdio.h>
#include <string.h>

#include "context.h"
#include "exec_trace.h"
#include "jdb_hook.h"
#include "jdb_kobject_names.h"
#include "kassert.h"
#include "kernel_console.h"
#include "kobject_dbg.h"
#include "log_event_table.h"
#include "panic.h"
#include "proc.h"
#include "string_buffer.h"
#include "task.h"
#include "tbuf.h"
#include "trace_formatter.h"

using namespace Exec_trace;

namespace {

typedef unsigned long Ul;

// Indexed by entry type. A slot is null until init_tbuf_output or an earlier registration fills
// it, so format_entry_header tests for null before the call.
constinit Format_entry_fn *format_fn[Tbuf_entry::Dynentries];
constinit bool show_names;

void format_unknown_entry(String_buffer *b, Tbuf_entry const *e, char const *, int)
{ b->printf(" << no format_entry_fn for type %d registered >>", int(e->kind())); }

// The thread's debug ID, or the context's address when it lies in no
// registered object.
void thread_text(char *buf, int size, Mword ctx)
{
  // The registry is searched before anything is read through ctx: an address it does not know is
  // printed, not dereferenced.
  String_buffer b(buf, size);
  Dbg_registry_entry const *r = ctx ? Dbg_registry::find_by_address(ctx) : nullptr;
  if (!r)
    {
      b.printf("p:%p", reinterpret_cast<void *>(ctx));
      return;
    }
  b.printf("%04lx", Ul(r->dbg_id()));
  if (!show_names)
    return;
  // c->cpu() is read only when the object has no name. A name is cut or padded to Name_len, while
  // {KERNEL} is left for the caller's width to pad.
  Context const *c = reinterpret_cast<Context const *>(ctx);
  if (char const *n = Jdb_kobject_names::name_of(Kobject::of(const_cast<Dbg_registry_entry *>(r))))
    b.printf(" %-*.*s", int(Jdb_kobject_names::Name_len), int(Jdb_kobject_names::Name_len), n);
  else if (c == Context::kernel_context(c->cpu()))
    b.printf(" {KERNEL}");
}

// The text of a text entry: in the payload from byte off, or where the
// word after the marker 0x00 0x01 points.
void entry_text(Tbuf_entry const *e, unsigned off, unsigned ptr_word, unsigned max,
                char const **text, int *len)
{
  // Text in the payload need not end in a zero, hence strnlen. The marker is how 0x100 lies in
  // memory on a little-endian machine. For pointed-to text 256 is only a cap, as "%.*s" stops at
  // the zero byte.
  Unsigned8 const *p = reinterpret_cast<Unsigned8 const *>(e->payload) + off;
  if (p[0] == 0 && p[1] == 1)
    {
      *text = reinterpret_cast<char const *>(e->payload[ptr_word]);
      *len = 256;
      return;
    }
  *text = reinterpret_cast<char const *>(p);
  *len = int(strnlen(*text, max));
}

void print_timeout(String_buffer *b, Mword to)
{
  // Bits 0 to 9 are the mantissa and bits 10 to 14 the exponent of a time in microseconds: 0x0a0a
  // is 522 << 2, so 2088 us, printed as 2.0m. The special values come first because the arithmetic
  // would print both 0 and 0x400 as "0u".
  if (to & 0x8000)
    b->printf("abs-N/A");
  else if (!to)
    b->printf("INF");
  else if (to == 0x400)
    b->printf("0");
  else
    format_duration(b, (to & 0x3ff) << ((to >> 10) & 0x1f));
}

char const *ipc_op_name(Mword op)
{
  switch (op)
    {
    case 0: return "call";
    case 1: return "send";
    case 2: return "recv";
    case 3: return "call ipc";
    case 6: return "wait";
    case 7: return "snd wait";
    case 9: return "send rcap";
    case 15: return "repl";
    default: return "unk ipc";
    }
}

void print_protocol(String_buffer *b, Mword tag)
{
  static char const *const user[] = {"ds", "name", "parent", "goos", "ma", "rm", "ev", "inh",
                                     "dmaspc", "mmiospc"};
  static char const *const kernel[] = {
    "Kirq", "Kpf", "Kpreempt", "Ksysexc", "Kexc", "Ktessel", nullptr, "Kiopf", "Kcapfault",
    "Kobj", "Ktask", "Kthread", "Klog", "Ksched", "Kfactory", "Kvm", "Kdmaspc", "Kirqsnd",
    "Kirqmux", "Ksem", "Kmeta", "Kiommu", "Kdbg", "Ksmc"};
  // The cast keeps the sign of bits 16 to 31, so kernel protocols come out negative: -15 picks
  // kernel[14], Kfactory. The ranges below match the table sizes, 10 and 24, and must change with
  // them. The gap at -7 falls through to the hex form.
  long const label = static_cast<int16_t>(tag >> 16);
  char const *name = nullptr;
  if (label >= 0x4000 && label <= 0x4009)
    name = user[label - 0x4000];
  else if (label <= -1 && label >= -24)
    name = kernel[-label - 1];
  if (name)
    b->printf("%s", name);
  else
    b->printf("%lx", Ul(label));
}

char const *ipc_error_name(Mword err)
{
  static char const *const names[] = {"OK", "timeout", "not existent", "canceled", "overflow",
                                      "xfer snd", "xfer rcv", "aborted", "map failed"};
  // Bit 0 is the phase, which format_ipc_result_entry prints; the kind starts at bit 1. Error 3 is
  // kind 1, a timeout, and error 4 is kind 2.
  Mword const kind = (err >> 1) & 0xf;
  return kind < 9 ? names[kind] : "???";
}

// The IPC entry opens the pair that its result closes.
struct Ipc_formatter final : Trace_formatter
{
  // Empty because the IPC types lie below Dynentries: their text comes from format_fn, and the
  // formatter supplies only the grouping.
  void print(String_buffer *, Tbuf_entry const *) const override {}
  Unsigned8 group_role(Tbuf_entry const *) const override { return Opens; }
  // Returns the role of other, not of e. The link is stored in the result alone, as the number of
  // its IPC entry, so this side has to read it from other.
  Unsigned8 pair_role(Tbuf_entry const *e, Tbuf_entry const *other) const override
  { return other->data<Ipc_res_rec>()->pair == e->number ? Closes : No_group; }
};

struct Ipc_result_formatter final : Trace_formatter
{
  void print(String_buffer *, Tbuf_entry const *) const override {}
  Unsigned8 group_role(Tbuf_entry const *) const override { return Closes; }
  Unsigned8 pair_role(Tbuf_entry const *e, Tbuf_entry const *other) const override
  { return e->data<Ipc_res_rec>()->pair == other->number ? Opens : No_group; }
  Unsigned32 partner(Tbuf_entry const *e) const override { return e->data<Ipc_res_rec>()->pair; }
};

constinit Ipc_formatter const ipc_formatter;
constinit Ipc_result_formatter const ipc_result_formatter;

// The console log's line; shared by all CPUs.
constinit char console_line[80];

}

constinit Print_entry_fn *print_entry_now = nullptr;

void register_format_function(unsigned type, Format_entry_fn *f)
{
  assert(type < Tbuf_entry::Dynentries && "type < Tbuf_dynentries");
  // A null slot and one with the default both count as free, so registering works before and after
  // init_tbuf_output. Registering the same function twice panics too.
  if (format_fn[type] && format_fn[type] != format_unknown_entry)
    panic("format entry function for type %d already registered", int(type));
  format_fn[type] = f;
}

void init_tbuf_output()
{
  // Without this guard a second call would find the slots of the fixed types taken and panic.
  static bool done;
  if (done)
    return;
  done = true;
  for (Format_entry_fn *&f : format_fn)
    if (!f)
      f = format_unknown_entry;
  register_format_function(Tbuf_entry::Pf, format_pf_entry);
  register_format_function(Tbuf_entry::Ipc, format_ipc_entry);
  register_format_function(Tbuf_entry::Ipc_res, format_ipc_result_entry);
  register_format_function(Tbuf_entry::Text, format_text_entry);
  register_format_function(Tbuf_entry::Text_regs, format_text_regs_entry);
  register_format_function(Tbuf_entry::Breakpoint, format_bp_entry);
  register_format_function(Tbuf_entry::Bindata, format_bindata_entry);
  Tbuf::set_formatter(Tbuf_entry::Ipc, &ipc_formatter);
  Tbuf::set_formatter(Tbuf_entry::Ipc_res, &ipc_result_formatter);
  print_entry_now = log_entry_to_console;
}

void toggle_thread_names() { show_names = !show_names; }

void format_entry_header(String_buffer *b, Tbuf_entry const *e)
{
  char tid[32];
  thread_text(tid, sizeof(tid), e->ctx);
  b->printf("%d ", int(e->cpu));
  // 21 covers four ID digits, a blank and 16 more characters. Longer text, such as an unregistered
  // address, is not cut but shifts the rest of the line.
  int const width = show_names ? 21 : 4;

  unsigned const type = e->kind();
  if (type < Tbuf_entry::Dynentries)
    (format_fn[type] ? format_fn[type] : format_unknown_entry)(b, e, tid, width);
  else if (Log_event const *r = log_event_table.of_type(type))
    {
      b->printf("%-3s: %-*s ", r->tag(), width, tid);
      if (r->fmt)
        r->fmt->print(b, e);
      else
        {
          char const *text;
          int len;
          // The same layout as a Text_regs entry: three words, then the text at byte 12, or a
          // pointer in word 4.
          entry_text(e, 12, 4, 16, &text, &len);
          b->printf("\"%.*s\" %08lx %08lx %08lx @ %08lx", len, text, Ul(e->word(0)),
                    Ul(e->word(1)), Ul(e->word(2)), Ul(e->ip));
        }
    }
  else
    format_unknown_entry(b, e, tid, width);

  // Every line as wide as its buffer.
  if (b->remaining() > 0)
    {
      // Blanks fill the rest and the last byte becomes the end mark, so an 80-byte buffer gives 79
      // characters.
      memset(b->pos(), ' ', b->remaining());
      b->pos()[b->remaining() - 1] = 0;
    }
}

void format_visible_entry(String_buffer *b, Mword idx)
{
  if (Tbuf_entry const *e = Tbuf::lookup_visible(idx))
    format_entry_header(b, e);
}

void format_duration(String_buffer *b, Mword v)
{
  // Values are cut, not rounded, and take at most four characters: 9999 us gives 9.9m, 10000 us
  // gives 10m, where m is milliseconds. The tests run from large to small, so each needs only a
  // lower bound.
  if (v > 999999999)
    b->printf(">99s");
  else if (v > 9999999)
    b->printf("%lus", Ul(v / 1000000));
  else if (v >= 1000000)
    b->printf("%lu.%lus", Ul(v / 1000000), Ul(v % 1000000 / 100000));
  else if (v > 9999)
    b->printf("%lum", Ul(v / 1000));
  else if (v >= 1000)
    b->printf("%lu.%lum", Ul(v / 1000), Ul(v % 1000 / 100));
  else
    b->printf("%luu", Ul(v));
}

// ------------------------------------------------- the fixed types

void format_pf_entry(String_buffer *b, Tbuf_entry const *e, char const *tid, int w)
{
  Pf_rec const *r = e->data<Pf_rec>();
  Mword const err = r->error;
  // Bit 28 clear means an instruction fetch; for data, bit 6 tells a write from a read. Bit 26
  // marks a fault at the kernel's own level and turns the letter into a capital.
  char access = !(err & (1UL << 28)) ? 'x' : (err & (1UL << 6)) ? 'w' : 'r';
  if (err & (1UL << 26))
    access = char(access - 'a' + 'A');
  char const mapped = ((err >> 2) & 0xf) == 1 ? '-' : 'p';
  // The space lies inside its task.
  Mem_space *s = reinterpret_cast<Mem_space *>(r->space);
  long const task = s ? Dbg_registry::id_of_address(reinterpret_cast<Address>(Task::of(s))) : -1;
  b->printf("pf:  %-*s pfa=%08lx ip=%08lx (%c%c) spc=%p (DID=%lx) err=%lx", w, tid, Ul(r->pfa),
            Ul(e->ip), access, mapped, static_cast<void *>(s), Ul(task), Ul(err));
}

void format_ipc_entry(String_buffer *b, Tbuf_entry const *e, char const *tid, int w)
{
  enum : Mword { Sel_invalid_cap = 0x800 };
  Ipc_rec const *r = e->data<Ipc_rec>();
  Mword const op = r->selector & 0xf;
  // Bit 0 stands for a send phase, bit 1 for a receive phase. Operation 0 has neither bit but is a
  // call, so it counts as 3; otherwise its tag and timeouts would not be printed.
  Mword const dir = op ? op : 3;

  b->printf("%s: ", "ipc");
  b->printf("%-*s %s->", w, tid, ipc_op_name(op));
  if (r->selector & Sel_invalid_cap)
    b->printf("[C:INV] DID=%lx", Ul(r->dst));
  else
    b->printf("[C:%lx] DID=%lx", Ul(r->selector), Ul(r->dst));
  b->printf(" L=%lx", Ul(r->label));

  if (dir & 1)
    {
      b->printf(" [");
      print_protocol(b, r->tag);
      // Room for four letters and the end mark. Tag bits 12 to 15 select them in order, so 0x5000
      // gives "FP".
      char flags[5], *f = flags;
      static char const letters[] = "FSPE";
      for (unsigned i = 0; i < 4; ++i)
        if (r->tag & (0x1000UL << i))
          *f++ = letters[i];
      *f = 0;
      b->printf(",%s%sw=%d,i=%d] (%08lx,%08lx)", flags, f != flags ? "," : "", int(r->tag & 0x3f),
                int((r->tag >> 6) & 0x3f), Ul(r->mr0), Ul(r->mr1));
    }

  b->printf(" TO=");
  if (dir & 1)
    print_timeout(b, r->snd_to);
  if ((dir & 3) == 3)
    b->printf("/");
  if (dir & 2)
    print_timeout(b, r->rcv_to);
}

void format_ipc_result_entry(String_buffer *b, Tbuf_entry const *e, char const *tid, int w)
{
  Ipc_res_rec const *r = e->data<Ipc_res_rec>();
  // The error word counts only when bit 15 of the tag is set; otherwise 0 takes its place and
  // prints as OK with no phase.
  Mword const err = (r->tag & 0x8000) ? r->error : 0;
  b->printf("     %s%-*s %s [%08lx] L=%lx err=%lx (%s%s) (%lx,%lx) ", r->no_partner ? "[np] " : "",
            w, tid, "answ", Ul(r->tag), Ul(r->label), Ul(err), ipc_error_name(err),
            !(err & 0xff) ? "" : (err & 1) ? "/rcv" : "/snd", Ul(r->mr0), Ul(r->mr1));
}

void format_text_entry(String_buffer *b, Tbuf_entry const *e, char const *tid, int w)
{
  char const *text;
  int len;
  entry_text(e, 0, 1, 28, &text, &len);
  b->printf("ke:  %-*s \"%.*s\" @ %08lx", w, tid, len, text, Ul(e->ip));
}

void format_text_regs_entry(String_buffer *b, Tbuf_entry const *e, char const *tid, int w)
{
  char const *text;
  int len;
  entry_text(e, 12, 4, 16, &text, &len);
  b->printf("ke:  %-*s \"%.*s\" %08lx %08lx %08lx @ %08lx", w, tid, len, text, Ul(e->word(0)),
            Ul(e->word(1)), Ul(e->word(2)), Ul(e->ip));
}

void format_bp_entry(String_buffer *b, Tbuf_entry const *e, char const *tid, int w)
{
  // The mask keeps mode inside "iwpa". Mode 2 shows the address, modes 1 and 3 also the value with
  // two digits per byte of the access, and mode 0 neither. For lengths other than 1, 2 and 4 both
  // are left out.
  Mword const addr = e->word(0), len = e->word(1), value = e->word(2), mode = e->word(3) & 3;
  b->printf("b%c:  %-*s @ %08lx ", "iwpa"[mode], w, tid, Ul(e->ip));
  if (mode == 2)
    b->printf("[%08lx]", Ul(addr));
  else if (mode & 1)
    switch (len)
      {
      case 1: b->printf("[%08lx]=%02lx", Ul(addr), Ul(value)); break;
      case 2: b->printf("[%08lx]=%04lx", Ul(addr), Ul(value)); break;
      case 4: b->printf("[%08lx]=%08lx", Ul(addr), Ul(value)); break;
      default: break;
      }
}

void format_bindata_entry(String_buffer *b, Tbuf_entry const *e, char const *tid, int w)
{ b->printf("ke:  %-*s BINDATA @ %08lx", w, tid, Ul(e->ip)); }

// ------------------------------------------------------ console log

void log_entry_to_console(Tbuf_entry const *e, char const *)
{
  // Interrupts stay off until the key has been handled, so no handler on this CPU can write over
  // console_line in between.
  Proc::Status s = Proc::cli_save();
  String_buffer b(console_line, sizeof(console_line));
  format_entry_header(&b, e);
  printf("%s\n", console_line);

  int c;
  // getchar(false) gives -1 while no key is there, so this CPU spins here until one arrives.
  while ((c = Kernel_console::console()->getchar(false)) == -1)
    Proc::pause();
  if (c == 'i')
    enter_debugger("LOG");
  else if (c == '^')
    kernel_exit(1);
  Proc::sti_restore(s);
}
