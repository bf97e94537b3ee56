// "b": the instruction breakpoints and data watchpoints of the debug unit,
// the same on every CPU, and the text of a CPU's entry when one hits. A
// breakpoint or watchpoint that hits is disabled on all CPUs: each fires
// once.

#include "debug_unit.h"
#include "jdb.h"
#include "jdb_address_prompt.h"
#include "jdb_setup.h"
#include "proc.h"
#include "string_buffer.h"
#include "thread.h"

namespace {

inline unsigned long ul(Mword v) { return v; }

Mword didr() { return Debug_unit::didr(); }
// The version counts as supported when the unit's code has a name for it.
bool supported() { return Debug_unit::version_name(Debug_unit::version(didr())); }

// f on every CPU in the debugger, the master too, one after the other.
void on_all_cpus(Jdb::On_cpu_func *f, void *arg)
{
  // Waiting for each CPU lets callers pass arguments that live on their own stack.
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    Jdb::on_cpu(n, f, arg, true);
}

// ---------------------------------------------- what runs on each CPU

// The registers of a unit set up before, for a CPU that comes to it later.
struct Unit_regs
{
  // Sixteen is the architecture's upper limit for either kind; only the first entries, as many as
  // DIDR reports, are used.
  Mword bvr[16], bcr[16], wvr[16], wcr[16];
};

// Brings the unit of the CPU it runs on into a known state. With a null arg every slot stays
// cleared; otherwise the registers in arg are loaded afterwards, so that a late CPU gets the same
// slots as the master.
void setup_cpu(void *arg, unsigned const *)
{
  Debug_unit::set_vcr(0);
  // Writing zero releases the OS lock.
  Debug_unit::set_oslar(0);
  Mword const id = didr();
  for (unsigned n = 0; n < Debug_unit::watchpoints(id); ++n)
    {
      // The control register goes first, so the slot is disabled before its address changes.
      Debug_unit::set_wcr(n, 0);
      Debug_unit::set_wvr(n, 0);
    }
  for (unsigned n = 0; n < Debug_unit::breakpoints(id); ++n)
    {
      Debug_unit::set_bcr(n, 0);
      Debug_unit::set_bvr(n, 0);
    }
  // Monitor debug mode turns hits into exceptions that the kernel receives. It is switched on
  // after the clearing, so that leftover register contents cannot fire; the other bits are kept as
  // read.
  Debug_unit::set_dscr_ext(Debug_unit::dscr_int() | Debug_unit::Mdbgen);
  if (Unit_regs const *r = static_cast<Unit_regs const *>(arg))
    {
      for (unsigned n = 0; n < Debug_unit::watchpoints(id); ++n)
        {
          // Here the order is reversed: the address must be in place before the control value may
          // enable the slot.
          Debug_unit::set_wvr(n, r->wvr[n]);
          Debug_unit::set_wcr(n, r->wcr[n]);
        }
      for (unsigned n = 0; n < Debug_unit::breakpoints(id); ++n)
        {
          Debug_unit::set_bvr(n, r->bvr[n]);
          Debug_unit::set_bcr(n, r->bcr[n]);
        }
    }
}

// The order for one slot, shared by set_regs() and disable(); the latter looks only at watch and
// nr.
struct Set
{
  bool watch;
  unsigned nr;
  Mword value, control;
};

// Writes the address before the control value. The slot was found disabled by first(), so it
// cannot match a half-written pair.
void set_regs(void *arg, unsigned const *)
{
  Set const *s = static_cast<Set const *>(arg);
  if (s->watch)
    {
      Debug_unit::set_wvr(s->nr, s->value);
      Debug_unit::set_wcr(s->nr, s->control);
    }
  else
    {
      Debug_unit::set_bvr(s->nr, s->value);
      Debug_unit::set_bcr(s->nr, s->control);
    }
}

// Clears only the enable bit and leaves the address behind. The slot counts as free from then on,
// and first() may hand it out again.
void disable(void *arg, unsigned const *)
{
  Set const *s = static_cast<Set const *>(arg);
  if (s->watch)
    Debug_unit::set_wcr(s->nr, Debug_unit::wcr(s->nr) & ~Debug_unit::Enable);
  else
    Debug_unit::set_bcr(s->nr, Debug_unit::bcr(s->nr) & ~Debug_unit::Enable);
}

// What event_text() found out about a stop, handed to disable_hit() on every CPU.
struct Hit
{
  bool watch;
  // The saved pc for a breakpoint, the accessed data address for a watchpoint.
  Address addr;
  bool all;                          // every watchpoint
};

// Disables what matched the hit.
void disable_hit(void *arg, unsigned const *)
{
  Hit const *h = static_cast<Hit const *>(arg);
  Mword const id = didr();
  if (!h->watch)
    {
      // Slots are compared whether enabled or not, since clearing the bit twice changes nothing.
      // If several slots hold the address, all of them are disabled.
      for (unsigned n = 0; n < Debug_unit::breakpoints(id); ++n)
        if (Debug_unit::bp_addr(Debug_unit::bvr(n), Debug_unit::bcr(n)) == h->addr)
          Debug_unit::set_bcr(n, Debug_unit::bcr(n) & ~Debug_unit::Enable);
      return;
    }
  for (unsigned n = 0; n < Debug_unit::watchpoints(id); ++n)
    if (h->all || Debug_unit::wp_covers(Debug_unit::wvr(n), Debug_unit::wcr(n), h->addr))
      Debug_unit::set_wcr(n, Debug_unit::wcr(n) & ~Debug_unit::Enable);
}

// Runs on the CPU it describes, because the identification registers can only be read there.
void print_info(void *, unsigned const *)
{
  Mword const id = didr();
  char const *name = Debug_unit::version_name(Debug_unit::version(id));
  Jdb::printf("pCPU%d: Watchpoints=%ld Breakpoints=%ld Ctx_cmp=%ld \"%s\" variant=%lx rev=%lx\n",
              int(Proc::cpu_affinity() & 0xffffff), long(Debug_unit::watchpoints(id)),
              long(Debug_unit::breakpoints(id)), long(Debug_unit::context_cmps(id)),
              name ? name : "reserved", ul(Debug_unit::variant(id)),
              ul(Debug_unit::revision(id)));
}

// ------------------------------------------------------------ listing

// "len:k" for k bytes from the first, else the eight bits, bit 7 first.
void bas_text(unsigned bas, char (&t)[10])
{
  // A bas of 0x0f equals (1 << 4) - 1 and gives "len:4"; 0x0c matches no k and gives "00001100".
  for (unsigned k = 0; k < 8; ++k)
    if (bas == (1U << k) - 1)
      {
        t[0] = 'l', t[1] = 'e', t[2] = 'n', t[3] = ':', t[4] = char('0' + k), t[5] = 0;
        return;
      }
  for (unsigned i = 0; i < 8; ++i)
    t[i] = (bas >> (7 - i)) & 1 ? '1' : '0';
  t[8] = 0;
}

// Reads the unit of the calling CPU. On the master that stands for all, as the slots are written
// alike everywhere.
void print_bp(unsigned n)
{
  Mword const c = Debug_unit::bcr(n);
  if (!(c & Debug_unit::Enable))
    {
      Jdb::printf("B#%d: disabled\n", int(n));
      return;
    }
  Jdb::printf("B#%d: addr=%08lx type=%ld LBN=%ld mask=%lx\n", int(n), ul(Debug_unit::bvr(n)),
              long(Debug_unit::bp_type(c)), long(Debug_unit::lbn(c)), ul(Debug_unit::bp_mask(c)));
}

void print_wp(unsigned n)
{
  // Indexed by the two-bit access field, with the same coding as in set(): 1 read, 2 write, 3
  // both.
  static char const *const lsc[] = {"?", "rd", "wr", "all"};
  Mword const c = Debug_unit::wcr(n);
  if (!(c & Debug_unit::Enable))
    {
      Jdb::printf("W#%d: disabled\n", int(n));
      return;
    }
  char bas[10];
  bas_text(Debug_unit::wp_bas(c), bas);
  Jdb::printf("W#%d: addr=%08lx type=%s bas=%s priv= WT=%ld LBN=%ld mask=%lx\n", int(n),
              ul(Debug_unit::wvr(n)), lsc[Debug_unit::wp_lsc(c)], bas,
              long(Debug_unit::wp_wt(c)), long(Debug_unit::lbn(c)), 0UL);
}

void list()
{
  Mword const id = didr();
  Jdb::printf("\n");
  for (unsigned n = 0; n < Debug_unit::breakpoints(id); ++n)
    print_bp(n);
  for (unsigned n = 0; n < Debug_unit::watchpoints(id); ++n)
    print_wp(n);
}

// ----------------------------------------------------------- the module

class Jdb_break_module : public Jdb_module
{
public:
  Jdb_break_module() : Jdb_module("DEBUGGING")
  {
    // The hook is in place as soon as the module exists, even if no command has been given and no
    // unit set up.
    Jdb::debug_event_text = event_text;
  }

  Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) override;
  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    // The "%c" stores the letter behind "b" in _cmd, and action() knows a fresh command by args
    // pointing there.
    static Cmd const c[] = {
      {0, "b", "bp", "%c",
       "b{i|a|r|w}<addr>\tset breakpoint on insn/access/read/write access\n"
       "b-{b|w}<nr>\tdisable breakpoint\nbl\tlist breakpoints\nbI\tshow info on hw debugging",
       const_cast<char *>(&_cmd)},
    };
    return c;
  }

private:
  // Sets up the units of the CPUs in the debugger that have not been, as
  // the master's is: a CPU may come online after the first command.
  void setup_units();
  // Acts on the letter in _cmd: lists at once, or asks for the next item by setting args and fmt.
  Action_code first(void *&args, char const *&fmt);
  // Writes the slot in _nr on all CPUs from _cmd, _addr and _len, once the input is complete.
  Action_code set();
  static int event_text(unsigned cpu, String_buffer *msg);

  char _cmd = 0;
  // The slot: chosen by first() when setting, typed in hexadecimal when disabling.
  Signed32 _nr = 0;
  char _kind = 0;
  Unsigned32 _len = 0;
  Address _addr = 0;
  // One bit per CPU, set once and not cleared here, so a unit in use is not wiped by a later
  // command.
  Mword _set_up = 0;                   // the CPUs whose unit is
};

// For example, CPUs 0 and 1 are in at the first command: both get cleared units and _set_up
// becomes 3. If CPU 2 is in at a later command, it gets a copy of the master's slots and _set_up
// becomes 7.
void Jdb_break_module::setup_units()
{
  unsigned const master = Cpu_number::boot_cpu();
  static Unit_regs regs;
  Unit_regs *copy = nullptr;
  // Before the master's own set-up its registers hold nothing worth copying, so copy stays null
  // and the units are only cleared.
  if (_set_up & (1UL << master))
    {
      Mword const id = didr();
      for (unsigned n = 0; n < Debug_unit::watchpoints(id); ++n)
        regs.wvr[n] = Debug_unit::wvr(n), regs.wcr[n] = Debug_unit::wcr(n);
      for (unsigned n = 0; n < Debug_unit::breakpoints(id); ++n)
        regs.bvr[n] = Debug_unit::bvr(n), regs.bcr[n] = Debug_unit::bcr(n);
      copy = &regs;
    }
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    if ((n == master || Jdb::in_jdb(n)) && !(_set_up & (1UL << n)))
      {
        Jdb::on_cpu(n, setup_cpu, copy, true);
        _set_up |= 1UL << n;
      }
}

Jdb_module::Action_code Jdb_break_module::first(void *&args, char const *&fmt)
{
  Mword const id = didr();
  switch (_cmd)
    {
    case 'i': case 'a': case 'r': case 'w':
      {
        bool const bp = _cmd == 'i';
        unsigned const count = bp ? Debug_unit::breakpoints(id) : Debug_unit::watchpoints(id);
        unsigned n = 0;
        // Takes the lowest disabled slot, judged by the master's registers. With slots 0 and 2
        // enabled it picks 1, which may be one that has fired before.
        while (n < count && ((bp ? Debug_unit::bcr(n) : Debug_unit::wcr(n)) & Debug_unit::Enable))
          ++n;
        if (n == count)
          {
            Jdb::printf("\nNo more %spoints available.\n", bp ? "break" : "watch");
            return done;
          }
        // The slot is only remembered here; it is not enabled until set(), so an input broken off
        // halfway changes no register.
        _nr = n;
        fmt = " addr=%C";
        // The buffer belongs to the shared prompt, not to this module, so the following calls of
        // action() match none of its own fields and go on to step().
        args = Jdb_address_prompt::prompt().first_char();
        return more_input;
      }
    case '-': case '+': case '*':
      fmt = " type (b or w)=%C";
      args = &_kind;
      return more_input;
    case 'l':
      list();
      return done;
    case 'I':
      Jdb::printf("\n");
      on_all_cpus(print_info, nullptr);
      return done;
    default:
      return error;
    }
}

Jdb_module::Action_code Jdb_break_module::set()
{
  // The format takes one hexadecimal digit, so 9 to f are possible; they end the command with
  // nothing set.
  if (_len > 8)
    return done;
  Jdb::printf("\n");
  if (_cmd == 'i')
    {
      Set s{false, unsigned(_nr), Debug_unit::bvr_for(_addr), Debug_unit::bcr_for(_addr)};
      on_all_cpus(set_regs, &s);
      print_bp(_nr);
      return done;
    }
  Set s{true, unsigned(_nr), 0, 0};
  unsigned const lsc = _cmd == 'r' ? 1 : _cmd == 'w' ? 2 : 3;
  // Not every address and length fits one register pair. The result is checked before any CPU's
  // registers are written, so a refusal leaves the slot free.
  if (!Debug_unit::watch_regs(_addr, _len, lsc, &s.value, &s.control))
    {
      Jdb::printf("No watchpoint covers %lu bytes at %08lx.\n", ul(_len), ul(_addr));
      return done;
    }
  on_all_cpus(set_regs, &s);
  print_wp(_nr);
  return done;
}

// Called again after each item the parser reads; args tells which one. Setting goes from _cmd
// through the address prompt to _len, disabling from _cmd through _kind to _nr.
Jdb_module::Action_code Jdb_break_module::action(int, void *&args, char const *&fmt, int &next_char)
{
  if (!supported())
    {
      Jdb::printf("\nNo hardware debugging support available.");
      return done;
    }
  // Done at every step, as another CPU may have come in since the last one, and before any slot is
  // read or written.
  setup_units();

  if (args == &_cmd)
    return first(args, fmt);
  if (args == &_kind)
    {
      if (_kind != 'b' && _kind != 'w')
        return done;
      fmt = " nr=%2x";
      args = &_nr;
      return more_input;
    }
  if (args == &_nr)
    {
      if (_cmd != '-')
        {
          Jdb::printf("'%c' not yet handled\n", _cmd);
          return done;
        }
      bool const watch = _kind == 'w';
      Mword const id = didr();
      unsigned const count = watch ? Debug_unit::watchpoints(id) : Debug_unit::breakpoints(id);
      // The number is typed freely, up to ff, and must be checked before it selects a register.
      if (_nr < 0 || unsigned(_nr) >= count)
        {
          Jdb::printf("\nNo %spoint %d.\n", watch ? "watch" : "break", int(_nr));
          return done;
        }
      Set s{watch, unsigned(_nr), 0, 0};
      on_all_cpus(disable, &s);
      return done;
    }
  if (args == &_len)
    return set();

  // The address input.
  Jdb_address_prompt &p = Jdb_address_prompt::prompt();
  // While the prompt needs more, or reports an error, its answer goes straight to the parser with
  // the args and fmt it has set.
  Action_code r = p.step(args, fmt, next_char);
  if (r != done)
    return r;
  _addr = p.address();
  if (_cmd == 'i')
    {
      // No length is asked for here, and _len may still hold one from an earlier watchpoint that
      // set() would refuse.
      _len = 4;
      return set();
    }
  fmt = " len (1, 2, 4, ...)=%1x";
  args = &_len;
  return more_input;
}

// The entry text of a CPU that a breakpoint or watchpoint stopped, from
// its trap syndrome: QEMU fills neither the method of entry in DBGDSCR nor
// DBGWFAR.
int Jdb_break_module::event_text(unsigned cpu, String_buffer *msg)
{
  Jdb_entry_frame const *f = Jdb::entry_frame(cpu);
  Mword const id = didr();
  // Starts as a breakpoint hit at the pc; a watchpoint replaces the address below.
  Hit h{Jdb_entry_frame::is_watchpoint(f->error), f->pc, false};
  if (!h.watch)
    msg->printf("Break");
  else
    {
      // v7.1 watchpoints are synchronous: the saved pc is the access's.
      h.addr = f->pfa;
      Address insn = f->pc;
      if (Debug_unit::version(id) <= 4)
        {
          // The fault address register of the CPU that hit, not the master's.
          Mword wfar = 0;
          // The wait matters: wfar is a local variable that the other CPU fills in, and it is used
          // right after.
          Jdb::on_cpu(cpu, [](void *a, unsigned const *) {
            *static_cast<Mword *>(a) = Debug_unit::wfar();
          }, &wfar, true);
          // The register holds the instruction's address plus the pipeline offset: 8 in ARM state,
          // 4 in Thumb state, which psr bit 5 shows. A value of 0x8010 means 0x8008 in ARM state
          // and 0x800c in Thumb state.
          insn = wfar - ((f->psr & 0x20) ? 4 : 8);
        }
      // Sized for eight hexadecimal digits: " [" and "]" with the final zero make 12, " from "
      // with the zero makes 15. Both stay empty when there is nothing to add.
      char value[12] = "", origin[15] = "";
      Thread *t = Jdb::entry_thread(cpu);
      Unsigned32 v;
      // The address is read in the space of the thread that was stopped. If it cannot be reached,
      // the message just lacks the value.
      if (t && t->space()
          && Jdb::peek_task({reinterpret_cast<Mword>(t->space()), h.addr}, &v, sizeof(v)) == 0)
        String_buffer(value, sizeof(value)).printf(" [%lx]", ul(v));
      // With a synchronous watchpoint insn is the pc itself, and the origin would tell nothing
      // new.
      if (insn != f->pc)
        String_buffer(origin, sizeof(origin)).printf(" from %lx", ul(insn));
      // Bit 6 of a data abort's syndrome is set for a write.
      msg->printf("Break on %s at %lx%s%s", (f->error & (1U << 6)) ? "wr" : "rd", ul(h.addr),
                  value, origin);
      // Older units report no precise address.
      h.all = Debug_unit::version(id) <= 4;
    }
  // An instruction breakpoint left enabled would hit again as soon as the CPU returned to the same
  // pc. The CPUs are all treated alike to keep their slots equal.
  if (supported())
    on_all_cpus(disable_hit, &h);
  return 1;
}

}

// The static object is built on the first call; its constructor installs the entry text hook.
void Jdb_setup::break_module() { static Jdb_break_module m; }
