/*
 * Runs the debugger in a test process. terminal() builds the console and debugger once, and
 * SetUp() resets the keys, echo and debugger state before each test. Keys go from keys() and key()
 * into script, and type_next_key(), set as the debugger's wait hook, moves one at a time into the
 * terminal's own queue. Printed text gathers in echo until output() takes it. The Jdb members at
 * the end answer from the variables of Jdb_env.
 */
#include "jdb_env.h"

#include <deque>

#include "kernel_console.h"
#include "kernel_fakes.h"
#include "kmem_alloc.h"
#include "sim_cpus.h"

namespace Jdb_env {

namespace {

std::deque<int> script;

void type_next_key()
{
  if (script.empty())
    throw Out_of_keys();
  terminal().keys.push_back(script.front());
  script.pop_front();
}

}

Scripted_console &terminal()
{
  static Scripted_console t(Console::Uart | Console::In | Console::Out);
  // The initializer of a local static runs only at the first call, so later calls register nothing
  // again. It must follow t, whose address it hands to the kernel console.
  static bool built = [] {
    if (!Kernel_console::constructed())
      Kernel_console::init();
    fake_kip();
    Kmem_alloc::_alloc = Sim::heap();
    t.state(Console::Inenabled | Console::Outenabled);
    Kernel_console::console()->register_console(&t, 7);
    Jdb::setup();
    return true;
  }();
  (void)built;
  return t;
}

void Test::SetUp()
{
  Scripted_console &t = terminal();
  t.keys.clear();
  t.echo.clear();
  script.clear();
  Jdb::key_wait_hook = type_next_key;
  Jdb::next_char = -1;
  Jdb::short_mode = true;
  Jdb::screen_height = 25;
  Jdb::screen_width = 80;
  access_mem = nullptr;
  coherent.clear();
  for (Jdb_entry_frame *&f : entry_frames)
    f = nullptr;
  code_start = code_end = 0;
  Jdb::set_current_thread(nullptr);
}

void Test::TearDown() { Jdb::key_wait_hook = nullptr; }

void Test::keys(std::string const &k)
{
  // The cast keeps bytes above 0x7f positive: 0xe4 is queued as 228, where a signed char would
  // give -28.
  for (char c : k)
    script.push_back(static_cast<unsigned char>(c));
}

void Test::key(int k) { script.push_back(k); }

void Test::clear_keys()
{
  script.clear();
  terminal().keys.clear();
}

std::string Test::output()
{
  std::string s;
  std::string &e = terminal().echo;
  // Drops a '\r' only directly before '\n': "a\r\nb\rc" becomes "a\nb\rc".
  for (size_t i = 0; i < e.size(); ++i)
    if (!(e[i] == '\r' && i + 1 < e.size() && e[i + 1] == '\n'))
      s += e[i];
  e.clear();
  return s;
}

}

// The board layer of the debugger.

Mword Jdb::enter(Kernel_entry_frame *, unsigned) { return 0; }

// Only the master, CPU 0, runs the debugger; no other CPU is in it.
constinit Jdb::Debug_event_handler *Jdb::debug_event_handler = nullptr;
constinit Jdb::Debug_event_text *Jdb::debug_event_text = nullptr;
void Jdb::on_cpu(unsigned cpu, On_cpu_func *f, void *arg, bool)
{
  if (cpu == 0)
    f(arg, &cpu);
}

int Jdb::master_getchar() { return getchar(); }

Address Jdb::access_mem(Jdb_address a, bool write)
{ return Jdb_env::access_mem ? Jdb_env::access_mem(a, write) : 0; }

void Jdb::poke_coherent(Address a, size_t size) { Jdb_env::coherent.push_back({a, size}); }

bool Jdb::read_cp15(Unsigned32 insn, Mword *value)
{
  Jdb_env::cp15_reads.push_back(insn);
  *value = insn;
  return true;
}

Jdb_entry_frame *Jdb::entry_frame(unsigned n)
{ return n < Cpu_number::Max_cpus ? Jdb_env::entry_frames[n] : nullptr; }

Thread *Jdb::entry_thread(unsigned n)
{
  Address const f = reinterpret_cast<Address>(entry_frame(n));
  // Rounds the frame's address down to a multiple of Thread_block_size, which must be a power of
  // two for this mask; the thread is taken to start there.
  return f ? reinterpret_cast<Thread *>(f & ~Address(Config::Thread_block_size - 1)) : nullptr;
}

bool Jdb::in_jdb(unsigned n) { return entry_frame(n); }

bool Jdb::is_kernel_code(Address a) { return a >= Jdb_env::code_start && a < Jdb_env::code_end; }

void dump_exception(Kernel_entry_frame const *f)
{ Jdb::printf("EXCEPTION: pc=%08lx\n", static_cast<unsigned long>(f->pc)); }
