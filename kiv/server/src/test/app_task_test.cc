// The parent protocol of a started program's App_task: its answers, the
// exit line, and the teardown of everything the program held.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "app_task.h"
#include "cap_slot_alloc.h"
#include "dataspace_static.h"
#include "kernel_calls.h"
#include "region_map.h"
#include "startup.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;

// Counts its destructions, so a test can tell that an App_task deleted the dataspaces it was
// given.
struct Probe_ds : Kiv::Dataspace_static
{
  Probe_ds() : Dataspace_static(0x1000, 0x1000, ZV_FPAGE_RW, 12) {}
  ~Probe_ds() override { ++deleted; }
  static inline unsigned deleted = 0;
};

struct App_task : testing::Test, Unit::Fake_kernel
{
  // Runs before a test body makes its App_task, so that the whole 32-bit range counts as user
  // space.
  App_task()
  {
    Kiv::user_space_start = 0;
    Kiv::user_space_end = ~0U;
  }

  Msg_tag ask(Kiv::App_task *a, long proto, std::vector<uint32_t> const &words)
  {
    std::copy(words.begin(), words.end(), Fake::utcb.values);
    return a->dispatch(Msg_tag(proto, unsigned(words.size()), 0, 0), 0, &Fake::utcb);
  }
};

TEST_F(App_task, RequestsThatAreNotAnExit)
{
  auto *a = new Kiv::App_task;
  // An exit needs three words, with operation 0 and signal 0. Signal 5 is accepted with label 0,
  // but it prints nothing and ends nothing.
  struct { char const *what; long proto; std::vector<uint32_t> words; long label; } const cases[] = {
    {"no words", ZV_PROTO_PARENT, {}, -ZV_EMSGTOOSHORT},
    {"two words", ZV_PROTO_PARENT, {0, 0}, -ZV_EMSGTOOSHORT},
    {"another operation", ZV_PROTO_PARENT, {1, 0, 0}, -ZV_ENOSYS},
    {"another signal", ZV_PROTO_PARENT, {0, 5, 7}, 0},
    {"another protocol", ZV_PROTO_DATASPACE, {0, 0, 0}, -ZV_EBADPROTO},
  };
  for (auto const &c : cases)
    {
      std::string const out = Unit::output_of([&] { EXPECT_EQ(ask(a, c.proto, c.words).label(), c.label) << c.what; });
      EXPECT_EQ(out, "") << c.what;
    }
  // The region map still stands, so none of these requests tore the task down. That is why this
  // test deletes the task itself.
  ASSERT_TRUE(a->region_map());
  // The meta protocol names the interface.
  Msg_tag const t = ask(a, ZV_PROTO_META, {1, 0});
  EXPECT_EQ(t.label(), 0);
  EXPECT_EQ(Fake::utcb.values[0], uint32_t(ZV_PROTO_PARENT));
  EXPECT_STREQ(reinterpret_cast<char const *>(&Fake::utcb.values[2]), "N4Orvu6ParentE");
  delete a;
}

TEST_F(App_task, ExitLineAndTeardown)
{
  // Exit value 0 is silent. Other values print as unsigned numbers, so -1 appears as 4294967295.
  struct { uint32_t value; char const *printed; } const cases[] = {
    {0, nullptr},
    {3, "3"},
    {uint32_t(-1), "4294967295"},
  };
  for (auto const &c : cases)
    {
      Fake::reset();
      auto *a = new Kiv::App_task;
      // Turns null when the region map is deleted, which lets the test see the deletion without
      // touching freed memory.
      cxx::Weak_ref<Kiv::Region_map> rm;
      a->region_map()->add_weak_ref(&rm);
      a->task = Kiv::Cap_slot_alloc::instance().alloc();
      a->thread = Kiv::Cap_slot_alloc::instance().alloc();
      // Copied now, as is the address below, because the exit request deletes the App_task and its
      // fields cannot be read afterwards.
      uint32_t const task = a->task, thread = a->thread;
      Probe_ds::deleted = 0;
      a->own(new Probe_ds);
      a->own(new Probe_ds);
      char addr[16];
      snprintf(addr, sizeof(addr), "%lx", (unsigned long)reinterpret_cast<uintptr_t>(a));

      long label = 0;
      std::string const out = Unit::output_of([&] { label = ask(a, ZV_PROTO_PARENT, {0, 0, c.value}).label(); });
      // No reply is sent: the thread that asked is itself deleted by the request.
      EXPECT_EQ(label, -ZV_ENOREPLY);
      EXPECT_EQ(out, c.printed ? "KIV: task " + std::string(addr) + " exited with " + c.printed + "\n"
                               : "") << c.value;
      // The region map, the dataspaces the loader made, and the thread and
      // task, deleted with their slots.
      EXPECT_EQ(rm.get(), nullptr);
      EXPECT_EQ(Probe_ds::deleted, 2U);
      std::vector<uint32_t> deleted;
      // Picks the unmap calls that also delete the object, and strips the low bits of the flexpage
      // to get the plain selector.
      for (auto const &call : Fake::calls)
        if (call.tag.label() == ZV_PROTO_TASK && call.mr[0] == 1 && call.mr[1] == Kiv::Unmap_delete_object)
          deleted.push_back(call.mr[2] & ~0xfffU);
      EXPECT_NE(std::find(deleted.begin(), deleted.end(), thread), deleted.end());
      EXPECT_NE(std::find(deleted.begin(), deleted.end(), task), deleted.end());
      // The thread must be deleted before the task it runs in; the positions in the recorded calls
      // show the order.
      EXPECT_LT(std::find(deleted.begin(), deleted.end(), thread),
                std::find(deleted.begin(), deleted.end(), task));
    }
}

}
