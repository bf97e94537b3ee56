// What the unit tests share: a page allocator with memory, output
// capture and the fake kernel.
#pragma once

#include <stdlib.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/protocols.h>

#include "dbg.h"
#include "fake_sys.h"
#include "page_alloc.h"
#include "pages.h"

namespace Unit {

// The allocator's instance gets 16 MB of memory once, and the page array
// counts its pages.
inline void seed_page_alloc()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  size_t const size = 16 << 20;
  void *ram = aligned_alloc(1 << 20, size);
  Kiv::Page_alloc::instance().free(ram, size, true);
  Kiv::Pages::base_addr = reinterpret_cast<uintptr_t>(ram);
  Kiv::Pages::max_addr = Kiv::Pages::base_addr + size;
  Kiv::Pages::array = static_cast<uint32_t *>(calloc(size >> 12, sizeof(uint32_t)));
}

// The fake kernel of one test: memory seeded, the calls forgotten before
// and after.
struct Fake_kernel
{
  Fake_kernel()
  {
    seed_page_alloc();
    Fake::reset();
  }
  ~Fake_kernel() { Fake::reset(); }

  // The flexpages of the task unmaps so far, call by call.
  static std::vector<std::vector<uint32_t>> unmaps()
  {
    std::vector<std::vector<uint32_t>> r;
    for (auto const &c : Fake::calls)
      if (c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 1)
        r.emplace_back(c.mr.begin() + 2, c.mr.end());
    return r;
  }
};

// A fake kernel that knows which of the root task's slots hold
// capabilities: factories and task maps fill them, unmaps empty them, and
// the capability query answers from them.
struct Cap_kernel : Fake_kernel
{
  std::set<uint32_t> caps;

  Cap_kernel()
  {
    Fake::handler = [this](Fake::Call const &c, Zv::Utcb *u) {
      uint32_t const sel = c.sel & ~0xfffU;
      if (c.tag.label() == ZV_PROTO_FACTORY)
        caps.insert(u->buffers[0] & ~0xfffU);
      if (c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 0)
        caps.insert(c.mr[1] & ~0xfffU);
      if (c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 1)
        caps.erase(c.mr[2] & ~0xfffU);
      if (c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 2 && sel == ZV_BASE_TASK_CAP)
        return Zv::Msg_tag(caps.count(c.mr[1] & ~0xfffU) ? 1 : 0, 0, 0, 0);
      return Zv::Msg_tag();
    };
  }

  // The task unmaps with their masks and flexpages.
  static std::vector<std::pair<uint32_t, uint32_t>> masked_unmaps()
  {
    std::vector<std::pair<uint32_t, uint32_t>> r;
    for (auto const &c : Fake::calls)
      if (c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 1)
        r.push_back({c.mr[1], c.mr[2]});
    return r;
  }
};

// Standard output of a piece of code, or with errors its standard error.
template<typename F>
std::string output_of(F const &f, bool errors = false)
{
  errors ? testing::internal::CaptureStderr() : testing::internal::CaptureStdout();
  f();
  fflush(errors ? stderr : stdout);
  return errors ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
}

}
