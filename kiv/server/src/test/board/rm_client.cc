// The region-map client, started by kiv in the place of the per-task
// runtime: kiv's region map is its pager. It attaches dataspaces from the
// root allocator in its own region map and touches them, one line per
// case, and ends with "KT: done <passed>/<cases>". Its last case leaves a
// thread faulting on a detached page, whose text kiv prints.

#include <stdint.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/rm_protocol.h>

#include "board_client.h"
#include "ktest_out.h"
#include "ktest_sys.h"

using namespace Ktest;
using namespace Kt;

namespace {

using Zv::Msg_tag;

enum : uint32_t
{
  Page = 0x1000,
  Rw = ZV_FPAGE_RW,
  Ds_a = 0x30000, Ds_b = 0x31000, Ds_c = 0x32000, Ds_d = 0x33000, Ds_e = 0x34000,
  Ds_f = 0x35000,
  Thread_slot = 0x40,                   // and upwards, one per thread
  Stack_words = 1024,
  Race_pages = 64,
};

uint32_t alloc;

uint32_t volatile &word(uint32_t addr, unsigned i)
{ return reinterpret_cast<uint32_t volatile *>(addr)[i]; }

// A dataspace of pages attached anywhere in the own region map.
uint32_t attached(uint32_t ds, uint32_t pages, uint32_t flags = Rw)
{
  if (create_dataspace(alloc, ds, pages * Page) != 0)
    return 0;
  uint32_t a = 0;
  return rm_attach(Own_rm, &a, pages * Page, flags | Zv::Rm::Search, ds) == 0 ? a : 0;
}

// Untouched pages read as zeros; each page keeps what was written.
bool attach_and_touch()
{
  enum : uint32_t { Pages = 16 };
  uint32_t const a = attached(Ds_a, Pages);
  if (!a)
    return false;
  for (uint32_t p = 0; p < Pages; p += 2)
    if (word(a + p * Page, 7) != 0)
      return false;
  for (uint32_t p = 0; p < Pages; ++p)
    {
      word(a + p * Page, 0) = 0xa0000000 + p;
      word(a + p * Page, 1023) = ~p;
    }
  for (uint32_t p = 0; p < Pages; ++p)
    if (word(a + p * Page, 0) != 0xa0000000 + p || word(a + p * Page, 1023) != ~p)
      return false;
  return true;
}

// A copy shares B's pages with A: B's region sees A's bytes, and a write
// through either region is seen there only.
bool copy_on_write()
{
  uint32_t const a = attached(Ds_b, 2), b = attached(Ds_c, 2);
  if (!a || !b)
    return false;
  for (uint32_t p = 0; p < 2; ++p)
    word(a + p * Page, 5) = 0xc0 + p;
  if (copy_in(Ds_c, 0, Ds_b, 0, 2 * Page) != 0)
    return false;
  bool ok = word(b, 5) == 0xc0 && word(b + Page, 5) == 0xc1;
  word(b, 5) = 0xb0;                    // the copy writes its first page
  word(a + Page, 5) = 0xa1;             // the original its second
  return ok && word(a, 5) == 0xc0 && word(b, 5) == 0xb0 && word(a + Page, 5) == 0xa1
         && word(b + Page, 5) == 0xc1;
}

// Detach answers as its range meets the region: 2 for a middle, 0 plus 4
// when a range covers two regions.
bool detach_results()
{
  uint32_t const a = attached(Ds_d, 4);
  return a && rm_detach(Own_rm, a + Page, Page) == Zv::Rm::Split
         && rm_detach(Own_rm, a, 4 * Page) == (Zv::Rm::Removed | Zv::Rm::More)
         && rm_detach(Own_rm, a, 4 * Page) == Zv::Rm::Removed
         && rm_detach(Own_rm, a, 4 * Page) == -ZV_ENOENT;
}

// ------------------------------------------------------------ threads

uint32_t race_area;

// Every racer writes its number into its own word of every page, so that
// the first touches of all of them meet on the same pages.
void racer(unsigned id)
{
  for (uint32_t p = 0; p < Race_pages; ++p)
    word(race_area + p * Page, id) = id + 1;
}

// The racers' first touches of one page all map the same page.
bool first_touch_race()
{
  race_area = attached(Ds_e, Race_pages);
  unsigned const racers = race_area ? run_racers(racer, Thread_slot + 1) : 0;
  if (!racers)
    return false;
  for (uint32_t p = 0; p < Race_pages; ++p)
    for (unsigned i = 0; i < racers; ++i)
      if (word(race_area + p * Page, i) != i + 1)
        return false;
  return true;
}

uint32_t detached_page;
uint32_t toucher_stack[Stack_words] __attribute__((aligned(8)));

void toucher()
{
  uint32_t const v = word(detached_page, 0);
  out << "KT: detached page read without a fault: " << Hex{v} << "\n";
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}

// After a detach and the page's unmapping, a touch is a fault kiv cannot
// serve: it prints the unhandled-fault text and the thread stays stopped.
bool touch_after_detach()
{
  uint32_t const a = attached(Ds_f, 1);
  if (!a)
    return false;
  word(a, 0) = 1;
  if (rm_detach(Own_rm, a, Page) != 0 || unmap_own(a, Page) != 0)
    return false;
  detached_page = a;
  out << "KT: touching detached page " << Hex{a} << "\n";
  return Kt::start_thread(Thread_slot + uint32_t(Max_racers) + 1, Max_racers + 1, toucher,
                         toucher_stack + Stack_words, 0);
}

}

int main(uint32_t)
{
  init_out();
  out << "KT: start\n";
  alloc = Kt::mem_alloc();
  unsigned passed = check("find allocator", alloc != 0);
  if (alloc)
    {
      passed += check("attach and touch", attach_and_touch());
      passed += check("copy on write", copy_on_write());
      passed += check("detach results", detach_results());
      passed += check("first touch race", first_touch_race());
      passed += check("touch after detach", touch_after_detach());
    }
  // kiv still answers.
  passed += check("kiv answers", meta(Own_rm, Zv::Meta::Op_num_interfaces, 0, 1) == 1);
  out << "KT: done " << passed << "/7\n";
  for (;;)
    Zv::receive(uint32_t(ZV_INVALID_CAP));
}
