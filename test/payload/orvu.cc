// An example, not part of the system: a stand-in for the per-task runtime
// "orvu", which the root task starts for the init program. It reads what
// the root task hands a program (argument vector, aux vector, environment
// block, named capabilities), writes through a tagged log of its own,
// uses its stack, data and a heap of several pages (each first touch a
// page fault that its region map answers), prints each boot module its
// arguments name, from "rom" among its named capabilities, and exits
// through its parent with the number of files it printed. It loads no
// program.

#include <stdint.h>
#include <string.h>

#include <new>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/factory_args.h>
#include <zv/fpage.h>
#include <zv/invoke.h>
#include <zv/kip.h>
#include <zv/parent_protocol.h>
#include <zv/program_start.h>
#include <zv/protocols.h>
#include <zv/rm_protocol.h>
#include <zv/dataspace_protocol.h>

#include "basic_ostream.h"

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Page = 0x1000,
  Heap_pages = 4,
  Op_query = 0,                         // of the name-space protocol
  Op_log_write = 0,
  Max_write = 244,                      // the longest log write
};

Zv::Utcb *u() { return Zv::utcb(); }

// The reply label, or -2000 minus the error for an IPC failure.
long ask(uint32_t cap, Msg_tag tag)
{
  Zv::Ipc_result const r = Zv::call(cap, tag);
  return r.tag.has_error() ? -2000 - long(u()->error & 0x1f) : r.tag.label();
}

// ------------------------------------------------------------ what it got

struct Start
{
  unsigned argc;
  char const *const *argv;
  Zv::Env_block const *env;
  Zv::Aux_block const *aux;
  zv_kernel_info_t const *kip;
  uint32_t page_size;
};

Start read_stack(uint32_t const *sp)
{
  Start s{};
  s.argc = sp[0];
  s.argv = reinterpret_cast<char const *const *>(sp + 1);
  uint32_t const *p = sp + 1 + s.argc + 1;
  while (*p)                            // the environment pointers: none
    ++p;
  for (auto const *a = reinterpret_cast<Zv::Elf_auxv const *>(p + 1); a->tag != Zv::AT_NULL; ++a)
    switch (a->tag)
      {
      case Zv::AT_ENV_BLOCK: s.env = reinterpret_cast<Zv::Env_block const *>(a->value); break;
      case Zv::AT_AUX_BLOCK: s.aux = reinterpret_cast<Zv::Aux_block const *>(a->value); break;
      case Zv::AT_KIP_ADDR: s.kip = reinterpret_cast<zv_kernel_info_t const *>(a->value); break;
      case Zv::AT_PAGESZ: s.page_size = a->value; break;
      }
  return s;
}

Start start;
uint32_t next_slot;                     // the next free capability slot

uint32_t new_cap() { return next_slot++ << ZV_CAP_SHIFT; }

// Receive the capability of a reply into sel.
void receive_into(uint32_t sel)
{
  u()->buf_desc = 0;
  u()->buffers[0] = sel | ZV_RCV_ITEM_SINGLE_CAP;
}

// ------------------------------------------------------------------ output

// Whole lines to a log; the kernel's log until the own one exists.
class Log_lines : public Zv::IOBackend
{
public:
  void write(char const *text, int len) override
  {
    for (int i = 0; i < len; ++i)
      {
        _line[_n++] = text[i];
        if (text[i] == '\n' || _n == Max_write)
          flush();
      }
  }

  uint32_t cap = ZV_BASE_LOG_CAP;

private:
  void flush()
  {
    u()->values[0] = Op_log_write;
    u()->values[1] = _n;
    memcpy(&u()->values[2], _line, _n);
    Zv::send(cap, Msg_tag(ZV_PROTO_LOG, 2 + (_n + 3) / 4, 0, 0));
    _n = 0;
  }

  char _line[Max_write];
  unsigned _n = 0;
};

alignas(Log_lines) char log_mem[sizeof(Log_lines)];
Log_lines *log_lines;
Zv::BasicOStream out;

struct Hex { uint32_t v; };
Zv::BasicOStream &operator << (Zv::BasicOStream &s, Hex h)
{ return s << "0x" << Zv::formatted(h.v, 16, 0); }

// A string as factory argument at MR[at]: header and bytes with the
// terminating zero; answers the next free register.
unsigned put_string(unsigned at, char const *s, unsigned len)
{
  using namespace Zv::Factory_arg;
  u()->values[at] = header(String, len + 1);
  char *to = reinterpret_cast<char *>(&u()->values[at + 1]);
  memcpy(to, s, len);
  to[len] = 0;
  return at + 1 + (len + 4) / 4;
}

// A log of the allocator with the tag, in green.
long create_log(char const *tag, unsigned len, uint32_t sel)
{
  u()->values[0] = uint32_t(ZV_PROTO_LOG);
  unsigned n = put_string(1, tag, len);
  n = put_string(n, "g", 1);
  receive_into(sel);
  return ask(start.env->mem_alloc, Msg_tag(ZV_PROTO_FACTORY, n, 0, 0));
}

// -------------------------------------------------------- memory services

// A page-by-page dataspace of the allocator.
long create_dataspace(uint32_t size, uint32_t sel)
{
  using namespace Zv::Factory_arg;
  u()->values[0] = uint32_t(ZV_PROTO_DATASPACE);
  u()->values[1] = header(Uint, 4);
  u()->values[2] = size;
  u()->values[3] = header(Uint, 4);
  u()->values[4] = 0;
  receive_into(sel);
  return ask(start.env->mem_alloc, Msg_tag(ZV_PROTO_FACTORY, 5, 0, 0));
}

// The dataspace at a free address of the own region map, with rights.
long attach(uint32_t ds, uint32_t size, unsigned rights, void **addr)
{
  u()->values[0] = Zv::Rm::Op_attach;
  u()->values[1] = 0;
  u()->values[2] = size;
  u()->values[3] = Zv::Rm::Search | rights;
  u()->values[4] = u()->values[5] = 0;  // offset
  u()->values[6] = 0;                   // alignment
  u()->values[7] = 0;
  u()->values[8] = ZV_ITEM_MAP;
  u()->values[9] = (ds & ZV_FPAGE_ADDR_MASK) | Zv_fpage::Obj << ZV_FPAGE_TYPE_SHIFT | ZV_CAP_FPAGE_RWS;
  long const r = ask(start.env->region_map, Msg_tag(ZV_PROTO_RM, 8, 1, 0));
  if (!r)
    *addr = reinterpret_cast<void *>(u()->values[0]);
  return r;
}

long ds_size(uint32_t ds, uint32_t *size)
{
  u()->values[0] = Zv::Ds::Op_info;
  long const r = ask(ds, Msg_tag(ZV_PROTO_DATASPACE, 1, 0, 0));
  if (!r)
    *size = u()->values[0];
  return r;
}

// A name looked up in a name space: its capability into sel.
long query(uint32_t ns, char const *name, unsigned len, uint32_t sel)
{
  u()->values[0] = Op_query;
  u()->values[1] = len;
  memcpy(&u()->values[2], name, len);
  receive_into(sel);
  return ask(ns, Msg_tag(ZV_PROTO_NAMESPACE, 2 + (len + 3) / 4, 0, 0));
}

// Bytes handed out from pages of a dataspace of its own.
class Heap
{
public:
  long init(unsigned pages)
  {
    uint32_t const ds = new_cap();
    void *at;
    if (long r = create_dataspace(pages * Page, ds))
      return r;
    if (long r = attach(ds, pages * Page, ZV_FPAGE_RW, &at))
      return r;
    _base = _free = static_cast<char *>(at);
    _end = _base + pages * Page;
    return 0;
  }

  void *alloc(size_t n)
  {
    n = (n + 7) & ~size_t(7);
    if (n > size_t(_end - _free))
      return nullptr;
    void *p = _free;
    _free += n;
    return p;
  }

  char *base() const { return _base; }

private:
  char *_base = nullptr, *_free = nullptr, *_end = nullptr;
};

Heap heap;

// ------------------------------------------------------------------ clock

uint64_t counter()
{
  uint64_t v;
  asm volatile("isb\n\tmrrc p15, 1, %Q0, %R0, c14" : "=r"(v));
  return v;
}

uint32_t frequency()
{
  uint32_t f;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(f));
  return f;
}

// ------------------------------------------------------------ the program

// In the data segment: the prefix of every line the stand-in writes.
char prefix[] = "orvu: ";
// In the zero-filled part of it.
unsigned files_printed;

char const *base_name(char const *path)
{
  char const *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The name of an entry of the named-capability list, terminated.
void entry_name(Zv::Named_cap_entry const &e, char (&to)[Zv::Named_cap_entry::Name_len + 1])
{
  memcpy(to, e.name, sizeof(e.name));
  to[sizeof(e.name)] = 0;
}

// The list runs upwards from its head, which holds the last name.
template<typename F>
void for_each_named(F const &f)
{
  for (auto const *e = reinterpret_cast<Zv::Named_cap_entry const *>(start.env->named_caps);
       e->cap != uint32_t(ZV_INVALID_CAP); ++e)
    {
      char name[Zv::Named_cap_entry::Name_len + 1];
      entry_name(*e, name);
      f(name, e->cap);
    }
}

uint32_t find_named(char const *wanted)
{
  uint32_t cap = 0;
  for_each_named([&](char const *name, uint32_t c) {
    if (!strcmp(name, wanted))
      cap = c;
  });
  return cap;
}

void print_start(uint64_t now)
{
  out << prefix << now * 1000000000ULL / frequency() << " ns after the board's reset\n";
  out << prefix << "argc " << start.argc << ":";
  for (unsigned i = 0; i < start.argc; ++i)
    out << " '" << start.argv[i] << "'";
  out << "\n";
  Zv::Aux_block const &a = *start.aux;
  out << prefix << "aux: page size " << start.page_size << ", kip " << Hex{uint32_t(uintptr_t(start.kip))}
      << ", debug mask " << Hex{a.dbg} << ", loader flags " << Hex{a.ldr_flags} << "\n";
  Zv::Env_block const &e = *start.env;
  out << prefix << "env: parent " << Hex{e.parent} << ", region map " << Hex{e.region_map}
      << ", allocator " << Hex{e.mem_alloc} << ", log " << Hex{e.log} << ", thread "
      << Hex{e.main_thread} << ", factory " << Hex{e.factory} << ", scheduler "
      << Hex{e.scheduler} << "\n";
  Zv_fpage const utcbs(e.utcb_area);
  out << prefix << "utcb area " << Hex{utcbs.address()} << "/" << utcbs.order() << ", free utcb "
      << Hex{e.first_free_utcb} << ", free slot " << Hex{e.first_free_cap} << "\n";
  if (start.kip->magic == Zv::Kip::Magic)
    out << prefix << "kernel info page: platform " << start.kip->platform_info.name
        << ", clock " << start.kip->clock << " us\n";
  else
    out << prefix << "no kernel info page at " << Hex{uint32_t(uintptr_t(start.kip))} << "\n";
  out << prefix << "named:";
  for_each_named([](char const *name, uint32_t cap) { out << " " << name << "=" << Hex{cap}; });
  out << "\n";
}

// Every page of the heap written and read back: the first touches are
// page faults its region map answers.
void use_heap()
{
  if (long r = heap.init(Heap_pages))
    {
      out << prefix << "no heap: " << r << "\n";
      return;
    }
  unsigned good = 0;
  for (unsigned p = 0; p < Heap_pages; ++p)
    {
      auto *w = static_cast<uint32_t *>(heap.alloc(Page));
      for (unsigned i = 0; i < Page / 4; ++i)
        w[i] = p << 16 | i;
      bool ok = true;
      for (unsigned i = 0; i < Page / 4; ++i)
        ok = ok && w[i] == (p << 16 | i);
      good += ok;
    }
  out << prefix << "heap: " << good << " of " << unsigned(Heap_pages) << " pages good at "
      << Hex{uint32_t(uintptr_t(heap.base()))} << "\n";
}

// A boot module an argument names ("rom/<name>"), through the name space
// "rom": looked up, attached and printed line by line.
bool print_file(uint32_t rom, char const *path)
{
  if (strncmp(path, "rom/", 4))
    {
      out << prefix << path << ": not a boot module\n";
      return false;
    }
  char const *name = path + 4;
  uint32_t const ds = new_cap();
  uint32_t size = 0;
  void *at = nullptr;
  long r = query(rom, name, unsigned(strlen(name)), ds);
  if (!r)
    r = ds_size(ds, &size);
  if (!r)
    r = attach(ds, size, ZV_FPAGE_RO, &at);
  if (r)
    {
      out << prefix << path << ": error " << r << "\n";
      return false;
    }
  out << prefix << path << ", " << size << " bytes:\n";
  // A copy on the stack, which reaches pages below the one the root task
  // filled.
  char copy[3 * Page + 1];
  uint32_t const n = size < sizeof(copy) - 1 ? size : uint32_t(sizeof(copy) - 1);
  memcpy(copy, at, n);
  copy[n] = 0;
  for (char *line = copy; *line;)
    {
      char *end = strchr(line, '\n');
      if (end)
        *end = 0;
      out << "  " << line << "\n";
      if (!end)
        break;
      line = end + 1;
    }
  return true;
}

[[noreturn]] void exit(uint32_t code)
{
  u()->values[0] = Zv::Parent::Op_signal;
  u()->values[1] = Zv::Parent::Sig_exit;
  u()->values[2] = code;
  Zv::call(start.env->parent, Msg_tag(ZV_PROTO_PARENT, 3, 0, 0));
  // The root task deletes the thread; nothing answers.
  for (;;)
    Zv::receive(ZV_BASE_THREAD_CAP);
}

}

// Nothing is ever deleted; the stream's back end only has a virtual
// destructor.
void operator delete(void *) noexcept {}
void operator delete(void *, unsigned) noexcept {}

extern "C" [[noreturn]] void orvu_main(uint32_t const *sp)
{
  uint64_t const now = counter();
  start = read_stack(sp);
  next_slot = start.env->first_free_cap;
  out.iob = log_lines = new (log_mem) Log_lines;
  char const *tag = base_name(start.argv[0]);
  uint32_t const log = new_cap();
  if (!create_log(tag, unsigned(strlen(tag)), log))
    log_lines->cap = log;

  print_start(now);
  use_heap();
  uint32_t const rom = find_named("rom");
  if (!rom)
    out << prefix << "no \"rom\" among the named capabilities\n";
  for (unsigned i = 0; rom && i < start.argc; ++i)
    files_printed += print_file(rom, start.argv[i]);
  out << prefix << "exit " << files_printed << "\n";
  exit(files_printed);
}
