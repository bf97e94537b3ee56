// What the start of a program hands over: the capabilities of its fixed
// slots and its named ones, each named one with the rights its entry
// gives (read only for "rom"), the thread's pager, exception handler and
// UTCB, its priority, and its start address.

#include <map>
#include <vector>

#include <zv/cap_selector.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "app_task.h"
#include "dataspace_static.h"
#include "kiv_app_model.h"
#include "name_space.h"
#include "startup.h"
#include "test_env.h"

namespace {

struct App_model : testing::Test, Unit::Fake_kernel
{
  App_model()
  {
    Kiv::user_space_start = 0;
    Kiv::user_space_end = ~0U;
    if (!Kiv::kip_ds)
      Kiv::kip_ds = new Kiv::Dataspace_static(0x1000, 0x1000, 0x1000, ZV_FPAGE_RX, 12);
  }
};

TEST_F(App_model, CapabilitiesAndStart)
{
  auto *app = new Kiv::App_task;
  Kiv::Kiv_app_model m(app, Kiv::Cstr{"rom/vek", 7}, Kiv::Cstr{"", 0});
  auto *names = new Kiv::Name_space;
  // Flags as start-up and the boot file system give them.
  names->add_static_cap("rom", 0, 0x120000);
  names->add_static_cap("log", 0x5, 0x5000);
  names->add_static_cap("jdb", 0xd, 0xa000);
  names->add_static_cap("tessel0", 0xd, 0x121000);
  names->add_static_cap("strong", 0x7, 0x122000);
  m.names = names;
  m.info.start = 0x1000560;
  Fake::calls.clear();
  m.create_and_start();

  // Task maps: destination slot -> source flexpage.
  std::map<uint32_t, uint32_t> maps;
  for (auto const &c : Fake::calls)
    if (c.tag.label() == ZV_PROTO_TASK && c.mr[0] == 0 && c.sel == (app->task | ZV_SYSF_CALL))
      maps[c.mr[1] & ~0xfffU] = c.mr[2];
  auto rights = [&](uint32_t slot) { return maps.count(slot) ? maps[slot] & 0x3f : 0U; };
  for (uint32_t slot : {0x1000U, 0x2000U, 0x3000U, 0x5000U, 0x7000U, 0x10000U, 0x11000U, 0x13000U,
                        0x14000U})
    EXPECT_EQ(rights(slot), 0x37U) << std::hex << slot;
  EXPECT_EQ(maps[0x13000] & ~0xfffU, app->obj_cap() & ~0xfffU);
  EXPECT_EQ(maps[0x10000] & ~0xfffU, app->region_map()->obj_cap() & ~0xfffU);
  // Named ones in name order from 0x15000, "jdb" in its own slot.
  struct { uint32_t slot, source, rights; } const named[] = {
    {0xa000, 0xa000, 0x35},               // R, W
    {0x15000, 0x5000, 0x35},
    {0x16000, 0x120000, 0x34},            // "rom": R only
    {0x17000, 0x122000, 0x37},            // R, W, S
    {0x18000, 0x121000, 0x35},
  };
  for (auto const &n : named)
    {
      EXPECT_EQ(maps[n.slot] & ~0xfffU, n.source) << std::hex << n.slot;
      EXPECT_EQ(rights(n.slot), n.rights) << std::hex << n.slot;
    }
  EXPECT_EQ(maps.size(), 14U);

  // Pager and exception handler, UTCB; priority 2; the start address.
  bool bound = false, scheduled = false, started = false;
  for (auto const &c : Fake::calls)
    {
      if (c.tag.label() == ZV_PROTO_THREAD && c.mr[0] == 0x1210000)
        bound = c.mr[1] == 0x10000 && c.mr[2] == 0x10000 && c.mr[5] == 0xb3000000;
      if (c.tag.label() == ZV_PROTO_SCHEDULER)
        scheduled = c.mr[3] == 2;
      if (c.tag.label() == ZV_PROTO_THREAD && c.mr[0] == 1)
        started = c.mr[1] == 0x1000560;
    }
  EXPECT_TRUE(bound);
  EXPECT_TRUE(scheduled);
  EXPECT_TRUE(started);
  delete app;
  delete names;
}

}
