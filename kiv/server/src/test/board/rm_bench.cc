// The first-touch benchmark, started by kiv in the place of the per-task
// runtime: guest instructions per page when a program first writes pages
// of a page-by-page dataspace attached in its own region map (kernel
// fault, region map, dataspace, page allocator, cleared page, map item,
// resume). Beside it, to tell the parts apart: a fault on a page the
// dataspace holds already, and a plain request to the region map.

#include <stdint.h>

#include <zv/meta.h>

#include "board_client.h"
#include "ktest_bench.h"
#include "ktest_out.h"

using namespace Ktest;
using namespace Kt;

namespace {

enum : uint32_t
{
  Page = 0x1000,
  Pages = 4096,
  Warm_pages = 64,
  Rounds = 4000,
  Ds = 0x30000, Warm_ds = 0x31000,
};

void touch(uint32_t a, uint32_t pages)
{
  for (uint32_t p = 0; p < pages; ++p)
    reinterpret_cast<uint32_t volatile *>(a + p * Page)[0] = p;
}

uint32_t attach_new(uint32_t alloc, uint32_t ds, uint32_t pages)
{
  uint32_t a = 0;
  if (create_dataspace(alloc, ds, pages * Page) != 0
      || rm_attach(Own_rm, &a, pages * Page, uint32_t(ZV_FPAGE_RW) | Zv::Rm::Search, ds) != 0)
    return 0;
  return a;
}

}

int main(uint32_t)
{
  init_out();
  out << "BENCH: start\n";
  report("calibration loop", calibration_loop());
  uint32_t const alloc = Kt::mem_alloc();
  // Warm up: kiv's and the kernel's paths run once before they are timed.
  uint32_t const warm = alloc ? attach_new(alloc, Warm_ds, Warm_pages) : 0;
  uint32_t const a = warm ? attach_new(alloc, Ds, Pages) : 0;
  if (!a)
    {
      out << "BENCH: FAIL no dataspace attached\n";
      return 0;
    }
  touch(warm, Warm_pages);

  uint64_t t0 = counter();
  touch(a, Pages);
  report("first touch of an anonymous page", per_op_x100(counter() - t0, Pages));

  // The same pages again, after they left this task's space: the
  // dataspace holds them, nothing is taken or cleared.
  if (unmap_own(a, Pages * Page) != 0)
    out << "BENCH: FAIL unmap\n";
  t0 = counter();
  touch(a, Pages);
  report("fault on a held page", per_op_x100(counter() - t0, Pages));

  t0 = counter();
  for (uint32_t i = 0; i < Rounds; ++i)
    meta(Own_rm, Zv::Meta::Op_num_interfaces, 0, 1);
  report("region map request", per_op_x100(counter() - t0, Rounds));
  out << "BENCH: done\n";
  return 0;
}
