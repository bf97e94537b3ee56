/*
 * Turns an ELF image into a runnable task. The aux records come first because they place the
 * stack, which is built before any segment is loaded. Loading then attaches the segments, reserves
 * the areas the aux records ask for and, for a dynamic program, loads the interpreter through a
 * nested call. The results gather in the model's info, which goes onto the stack as tables just
 * before the start. Refusals are raised as errors, so callers see no partial success.
 */
#include "elf_loader.h"

#include <string.h>

#include <zv/elf.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>

#include "app_task.h"
#include "dataspace.h"
#include "dbg.h"
#include "kiv_app_model.h"
#include "loader.h"
#include "region_map.h"
#include "runtime_error.h"
#include "startup.h"

namespace Kiv {

namespace {

using namespace Zv;

enum : uint32_t
{
  Page = 0x1000,
  Max_interp = 99,
};

// The binary, read through its dataspace.
class Elf_file
{
public:
  explicit Elf_file(Dataspace *ds) : _ds(ds) {}

  Dataspace *ds() const { return _ds; }

  // Compares by subtraction, so a huge n cannot wrap the sum: in a file of 0x1000 bytes, offset
  // 0xf00 leaves room for n up to 0x100.
  bool inside(uint64_t offset, uint64_t n) const
  { return offset <= _ds->size() && n <= _ds->size() - offset; }

  // Copies [offset, offset + n) out; false when it is not all in the file.
  bool read(void *to, uint64_t offset, size_t n) const
  {
    uintptr_t a;
    size_t avail;
    if (!n)
      return true;
    // The copy runs straight through memory, so the available bytes from the address on must cover
    // all of n.
    if (!inside(offset, n) || _ds->address(uint32_t(offset), Dataspace::F_r, &a, &avail) < 0
        || avail < n)
      return false;
    memcpy(to, reinterpret_cast<void const *>(a), n);
    return true;
  }

private:
  Dataspace *_ds;
};

[[noreturn]] void refuse(char const *text) { throw_error(-ZV_EINVAL, text); }

Elf32_ehdr check_elf(Elf_file const &f, bool verbose)
{
  Elf32_ehdr h;
  if (!f.read(&h, 0, sizeof(h)) || memcmp(h.ident, "\x7f" "ELF", 4) || h.ident[4] != ELFCLASS32
      || h.ident[5] != ELFDATA2LSB || h.machine != EM_ARM)
    {
      if (verbose)
        ldr.printf("file is not an ELF binary\n");
      refuse("not an ELF binary");
    }
  return h;
}

Elf32_phdr phdr(Elf_file const &f, Elf32_ehdr const &h, unsigned i)
{
  Elf32_phdr ph;
  // The product and sum are 64 bits wide, so a large phoff is caught as outside the file instead
  // of wrapping to its start.
  if (!f.read(&ph, h.phoff + uint64_t(i) * sizeof(ph), sizeof(ph)))
    refuse("ELF program headers outside the file");
  return ph;
}

// The table and the file bytes of every header that is read lie inside
// the file.
void check_phdrs(Elf_file const &f, Elf32_ehdr const &h)
{
  // phdr() steps through the table by sizeof(Elf32_phdr), so another entry size would make it read
  // the wrong bytes.
  if (h.phnum && h.phentsize != sizeof(Elf32_phdr))
    refuse("malformed elf file");
  if (!f.inside(h.phoff, uint64_t(h.phnum) * sizeof(Elf32_phdr)))
    {
      ldr.printf("program headers outside the file\n");
      refuse("ELF program headers outside the file");
    }
  for (unsigned i = 0; i < h.phnum; ++i)
    {
      Elf32_phdr const ph = phdr(f, h, i);
      // Only headers whose bytes get used are checked; a PT_NOTE, for example, may point anywhere
      // without refusing the program.
      bool const read = (ph.type == PT_LOAD && ph.memsz) || ph.type == PT_INTERP
                        || ph.type == PT_ZV_AUX;
      if (read && !f.inside(ph.offset, ph.filesz))
        {
          ldr.printf("program header %u outside the file\n", i);
          refuse("ELF program header outside the file");
        }
    }
}

char const *phdr_type_name(uint32_t t)
{
  static char const *const names[] = {"NULL", "LOAD", "DYNAMIC", "INTERP", "NOTE",
                                      "SHLIB", "PHDR", "TLS", "NUM"};
  if (t <= PT_NUM)
    return names[t];
  switch (t)
    {
    case PT_ZV_STACK: return "ZV_STACK";
    case PT_ZV_KIP: return "ZV_KIP";
    case PT_ZV_AUX: return "ZV_AUX";
    case PT_GNU_EH_FRAME: return "GNU_EH_FRAME";
    case PT_GNU_STACK: return "GNU_STACK";
    case PT_GNU_RELRO: return "GNU_RELRO";
    default: return nullptr;
    }
}

void print_phdrs(Elf_file const &f, Elf32_ehdr const &h)
{
  // Saves reading every header again when nothing would be printed.
  if (!ldr.on())
    return;
  ldr.printf("  PHDRs: type  offset\tpaddr\tvaddr\tfilesz\tmemsz\trights\n");
  for (unsigned i = 0; i < h.phnum; ++i)
    {
      Elf32_phdr const ph = phdr(f, h, i);
      if (char const *n = phdr_type_name(ph.type))
        ldr.printf("   [%-12s]", n);
      else
        ldr.printf("   [%12lx]", (unsigned long)ph.type);
      ldr.cprintf(" 0x%lx\t0x%lx\t0x%lx\t0x%lx\t0x%lx\t%c%c%c\n", (unsigned long)ph.offset,
                  (unsigned long)ph.paddr, (unsigned long)ph.vaddr, (unsigned long)ph.filesz,
                  (unsigned long)ph.memsz, ph.flags & PF_R ? 'r' : '-',
                  ph.flags & PF_W ? 'w' : '-', ph.flags & PF_X ? 'x' : '-');
    }
}

// The data words of an aux record each type needs.
unsigned data_words(uint32_t type)
{
  switch (type)
    {
    case Elf_aux_entry::Area: return 2;
    case Elf_aux_entry::Stack_size:
    case Elf_aux_entry::Stack_addr:
    case Elf_aux_entry::Kip_addr: return 1;
    default: return 0;
    }
}

// Calls f(type, data) for each aux record of the header, up to the end
// record or the first record that does not fit in the header's bytes. A
// record too short for its header or its data refuses the program: the
// walk would not advance, or would read beyond it.
template<typename F>
void walk_aux(Elf_file const &file, Elf32_phdr const &ph, F const &f)
{
  // The subtraction cannot wrap: a record longer than the bytes left ends the walk, so at never
  // passes filesz.
  for (uint32_t at = 0; ph.filesz - at >= sizeof(Elf_aux_entry);)
    {
      Elf_aux_entry e;
      // The result needs no check, since callers run check_phdrs first and the record lies within
      // the header's file bytes.
      file.read(&e, uint64_t(ph.offset) + at, sizeof(e));
      if (e.type == Elf_aux_entry::End || e.length > ph.filesz - at)
        return;
      unsigned const n = data_words(e.type);
      if (e.length < sizeof(e) + n * 4)
        {
          ldr.printf("aux record of type %lu with length %lu\n", (unsigned long)e.type,
                     (unsigned long)e.length);
          refuse("malformed ELF aux record");
        }
      // Types without data words hand zeros to f.
      uint32_t data[2] = {0, 0};
      file.read(data, uint64_t(ph.offset) + at + sizeof(e), n * 4);
      f(e.type, data);
      at += e.length;
    }
}

// Attaches one loadable segment in whole pages, either straight from the image or through a fresh
// copy. Headers of other types and empty segments are passed over, so load_elf can call this for
// each header.
void load_segment(Kiv_app_model &m, Elf_file const &f, Elf32_phdr const &ph, uint32_t bias,
                  uint32_t area)
{
  if (ph.type != PT_LOAD || !ph.memsz)
    return;
  uint32_t const in_page = ph.offset & (Page - 1);
  // The bytes before the segment in its first page are included. With offset 0x1234 and memsz
  // 0x2000, in_page is 0x234, size is 0x3000 and file_page is 0x1000.
  uint64_t const size = (uint64_t(ph.memsz) + in_page + Page - 1) & ~uint64_t(Page - 1);
  uint32_t const file_page = ph.offset - in_page;
  // Whole pages go in, so a byte keeps its position within the page; offset and address must
  // therefore agree in their low 12 bits.
  if (ph.filesz && in_page != (ph.paddr & (Page - 1)))
    {
      ldr.printf("malformed ELF file, file offset and paddr mismatch\n");
      refuse("malformed elf file");
    }

  Dataspace *ds;
  uint64_t offset;
  unsigned rights;
  // The image can be shared only when the program cannot write to the segment and it needs no
  // memory beyond its file bytes.
  if (ph.filesz && ph.filesz >= ph.memsz && !(ph.flags & PF_W))
    {
      ds = f.ds();
      offset = file_page;
      rights = (ph.flags & PF_R ? unsigned(ZV_FPAGE_RO) : 0U)
               | (ph.flags & PF_X ? unsigned(ZV_FPAGE_X) : 0U);
    }
  else
    {
      static char const no_memory[] = "ELF loader could not allocate memory";
      ds = m.alloc_ds(uint32_t(size), no_memory);
      // The copy starts at the page's beginning, so the segment's first byte lands at in_page,
      // just where a direct mapping would have it.
      uint32_t const n = ph.filesz + in_page;
      if (ph.filesz && ds->copy(0, f.ds(), file_page, n) != n)
        throw_error(-ZV_ENOMEM, no_memory);
      offset = 0;
      rights = (ph.flags & PF_R ? unsigned(ZV_FPAGE_RO) : 0U)
               | (ph.flags & PF_W ? unsigned(ZV_FPAGE_W) : 0U)
               | (ph.flags & PF_X ? unsigned(ZV_FPAGE_X) : 0U);
    }
  // With a relocated image, area is F_in_area, because load_elf has already reserved the range
  // this falls in.
  m.attach((ph.paddr & ~(Page - 1)) + bias, uint32_t(size), ds, offset, rights | area,
           "attaching ELF segment");
}

void apply_aux_areas(Kiv_app_model &m, Elf_file const &f, Elf32_phdr const &ph)
{
  if (ph.type != PT_ZV_AUX || !ph.filesz)
    return;
  walk_aux(f, ph, [&m](uint32_t type, uint32_t const *d) {
    if (type != Elf_aux_entry::Area)
      return;
    uint32_t a = d[0];
    // The record holds the first and last address, both inclusive: 0x10000 and 0x1ffff reserve
    // 0x10000 bytes.
    if (long r = m.reserve_area(&a, d[1] - d[0] + 1, 0, 0))
      throw_error(r, "");
  });
}

}

void Elf_loader::read_aux_info(Kiv_app_model &m, Dataspace *bin)
{
  Elf_file const f(bin);
  Elf32_ehdr const h = check_elf(f, false);
  check_phdrs(f, h);
  Prog_start_info &info = m.info;
  for (unsigned i = 0; i < h.phnum; ++i)
    {
      Elf32_phdr const ph = phdr(f, h, i);
      if (ph.type != PT_ZV_AUX || !ph.filesz)
        continue;
      // Defaults are set anew for each aux header, so with several of them the stack values come
      // from the last; the KIP address is not reset.
      info.stack = Prog_start_info::Default_stack;
      info.stack_size = Prog_start_info::Default_stack_size;
      walk_aux(f, ph, [&info](uint32_t type, uint32_t const *d) {
        switch (type)
          {
          case Elf_aux_entry::Stack_size: info.stack_size = d[0]; break;
          case Elf_aux_entry::Stack_addr: info.stack = d[0]; break;
          case Elf_aux_entry::Kip_addr: info.kip = d[0]; break;
          }
      });
    }
  // The stack is built in its last page, at the program's address of it.
  if ((info.stack | info.stack_size) & (Page - 1) || !info.stack_size
      || uint64_t(info.stack) + info.stack_size > 0x100000000ULL)
    refuse("stack not in whole pages");
  ldr.printf("  STACK: %lx (%lx)    KIP: %lx\n", (unsigned long)info.stack_top(),
             (unsigned long)info.stack_size, (unsigned long)info.kip);
  print_phdrs(f, h);
}

uint32_t Elf_loader::load_elf(Kiv_app_model &m, Dataspace *bin, uint32_t const *base,
                              bool interp)
{
  Elf_file const f(bin);
  Elf32_ehdr const h = check_elf(f, true);
  check_phdrs(f, h);

  uint32_t bias = 0, area = 0;
  if (base)
    {
      ldr.printf("  relocate PIC/PIE binary\n");
      // Finds the span of all loadable segments. Pages 0 to 0x17ff and 0x2000 to 0x24ff give lo 0
      // and hi 0x2500, rounded up to 0x3000.
      uint64_t lo = ~0ULL, hi = 0;
      for (unsigned i = 0; i < h.phnum; ++i)
        {
          Elf32_phdr const ph = phdr(f, h, i);
          if (ph.type != PT_LOAD)
            continue;
          uint64_t const s = ph.paddr & ~(Page - 1), e = uint64_t(ph.paddr) + ph.memsz;
          lo = s < lo ? s : lo;
          hi = e > hi ? e : hi;
        }
      hi = (hi + Page - 1) & ~uint64_t(Page - 1);
      // Without a loadable segment lo keeps its maximum and hi is 0, so that case is refused here
      // too.
      if (lo >= hi || *base + lo > ~0U)
        refuse("malformed elf file");
      ldr.printf("   all PHDRs: [0x%lx-0x%lx]\n", (unsigned long)lo, (unsigned long)hi);
      uint32_t at = uint32_t(*base + lo);
      // The span is reserved as one piece, so the segments keep their distances and one bias fits
      // them all. The search may settle above the wanted address, which is why the bias is taken
      // from at.
      if (long r = m.reserve_area(&at, uint32_t(hi - lo), Region_map::F_search, Interp_align))
        throw_error(r, "");
      ldr.printf("   relocate to %p\n", reinterpret_cast<void *>(uintptr_t(at)));
      print_phdrs(f, h);
      bias = at - uint32_t(lo);
      area = Region_map::F_in_area;
    }

  for (unsigned i = 0; i < h.phnum; ++i)
    load_segment(m, f, phdr(f, h, i), bias, area);
  for (unsigned i = 0; i < h.phnum; ++i)
    apply_aux_areas(m, f, phdr(f, h, i));
  // For a dynamic program the nested load below replaces this with the interpreter's start; the
  // program's own entry is then kept in info.entry.
  m.info.start = h.entry + bias;

  // This default stays in place when the PT_INTERP header has no file bytes.
  char path[Max_interp + 1] = "rom/libld-zv.so";
  bool dynamic = false, has_phdrs = false;
  uint32_t phdrs = 0;
  for (unsigned i = 0; i < h.phnum; ++i)
    {
      Elf32_phdr const ph = phdr(f, h, i);
      if (ph.type == PT_INTERP)
        {
          dynamic = true;
          // A longer path is cut to 99 bytes, which leaves room for the closing zero.
          if (uint32_t const n = ph.filesz < Max_interp ? ph.filesz : Max_interp)
            {
              f.read(path, ph.offset, n);
              path[n] = 0;
            }
        }
      else if (ph.type == PT_PHDR)
        {
          has_phdrs = true;
          // The address of the header table as the program sees it, thus with the bias.
          phdrs = ph.paddr + bias;
        }
    }

  // An interpreter's load stops short of this, so the nesting is one level deep and the program's
  // header data is not overwritten.
  if (!interp)
    {
      if (has_phdrs)
        {
          m.info.has_phdrs = true;
          m.info.phdrs = phdrs;
          m.info.phnum = h.phnum;
        }
      if (dynamic)
        {
          ldr.printf("  dynamically linked executable, load interpreter '%s'\n", path);
          uint32_t const b = Interp_base;
          // Reads the interpreter from its own file and relocates it to Interp_base or above; its
          // bias becomes interp_base.
          uint32_t const ibias = load_elf(m, m.open_file(Cstr{path, unsigned(strlen(path))}), &b,
                                          true);
          m.info.has_entry = true;
          m.info.entry = h.entry + bias;
          m.info.interp_base = ibias;
        }
    }
  ldr.printf(" done...\n");
  return bias;
}

// The order matters: read_aux_info settles the stack's place and size for make_stack, and load_elf
// fills in the entry and header data that push_tables writes out.
void Elf_loader::load_and_start(Kiv_app_model &m, Dataspace *bin)
{
  read_aux_info(m, bin);
  m.make_stack();
  m.stack().push_arguments(m.path, m.args);
  m.info.ldr_flags = ldr_flags;
  m.info.dbg = orvu_dbg;
  info.printf("loading '%.*s'\n", int(m.path.length()), m.path.p);

  // Without a base the program stays at its own addresses, and the bias is 0.
  load_elf(m, bin, nullptr, false);

  Prog_start_info const &i = m.info;
  m.attach(i.stack, i.stack_size, m.stack_ds(), 0, ZV_FPAGE_RW, "attaching stack segment");
  m.attach(i.utcb_area, 1U << i.utcb_order, nullptr, 0, ZV_FPAGE_RW, "attaching utcb area");
  m.attach(i.kip, Page, kip_ds, 0, ZV_FPAGE_RX, "attaching KIP segment");

  // Done last before the start, when no later step changes the info any more.
  m.stack().push_tables(i, *m.names);
  m.create_and_start();
}

// The image loaded here is the runtime, not the program at path; path and args only reach the
// runtime as its arguments on the stack.
void Elf_loader::launch(App_task *app, Cstr path, Cstr args)
{
  Kiv_app_model m(app, path, args);
  static char const runtime[] = "rom/orvu";
  load_and_start(m, m.open_file(Cstr{runtime, sizeof(runtime) - 1}));
}

}
