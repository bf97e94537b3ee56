/*
 * Checks the request decoder with a table and the whole object through real invocations. The
 * fixture builds its own Icu_pfc over a recording chip, gives one task capabilities to two IRQ
 * objects, and sends messages as a thread of that task; tests then look at the reply tag, the UTCB
 * words, the chip's log and the count of receive phases. SetUp replaces the global interrupt
 * manager and the receive hook and occupies the ICU's initial slot, so TearDown has to undo all
 * three before the next test.
 */
#include "icu.h"

#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "globals.h"
#include "ipc_env.h"
#include "irq_chip_fake.h"
#include "irq_mgr.h"
#include "irq_sender.h"
#include "kernel_fakes.h"
#include "platform_fake.h"
#include "reap_list.h"

namespace {

using Zv::Msg_tag;
using testing::Contains;
using testing::IsEmpty;
using testing::Not;

// ------------------------------------------------------------ decoding

struct Decode_case
{
  char const *what;
  Mword op;
  unsigned words, items;
  long reply;                          // 1: decodes
};

// Rows sit on both sides of the limits: bind passes with 2 words and 1 item and fails with one
// fewer of either, while 1 + 63 and 63 + 1 both reach the refused total of 64.
TEST(Icu_decode, Table)
{
  Decode_case const cases[] = {
    {"no words", 2, 0, 0, -ZV_EMSGTOOSHORT},
    {"bind", Icu::Op_bind, 2, 1, 1},
    {"bind, one word", Icu::Op_bind, 1, 1, -ZV_EMSGTOOSHORT},
    {"bind, no item", Icu::Op_bind, 2, 0, -ZV_EMSGTOOSHORT},
    {"unbind", Icu::Op_unbind, 2, 1, 1},
    {"unbind, no item", Icu::Op_unbind, 3, 0, -ZV_EMSGTOOSHORT},
    {"info", Icu::Op_info, 1, 0, 1},
    {"info, 64 words and items", Icu::Op_info, 1, 63, -ZV_EMSGTOOSHORT},
    {"msi info, three words", Icu::Op_msi_info, 3, 0, -ZV_EMSGTOOSHORT},
    {"msi info", Icu::Op_msi_info, 4, 0, 1},
    {"set mode, two words", Icu::Op_set_mode, 2, 0, -ZV_EMSGTOOSHORT},
    {"set mode", Icu::Op_set_mode, 3, 0, 1},
    {"set mode, 63 words and one item", Icu::Op_set_mode, 63, 1, -ZV_EMSGTOOSHORT},
    // Mask and unmask never answer, not even a short request.
    {"mask, one word", Icu::Op_mask, 1, 0, 1},
    {"unmask, 63 words and items", Icu::Op_unmask, 60, 3, 1},
    {"unknown op", 7, 3, 0, -ZV_ENOSYS},
    {"op above 16 bits", 0x10002, 3, 0, -ZV_ENOSYS},
  };
  for (Decode_case const &c : cases)
    {
      Zv::Utcb u{};
      u.values[0] = c.op;
      // Both outputs start with values that no row expects, so a decode that forgot to write one
      // would show.
      Mword op = ~0UL;
      Msg_tag reply(0xdead);
      bool ok = Icu::decode(Msg_tag(-1, c.words, c.items, 0), &u, &op, &reply);
      if (c.reply == 1)
        {
          EXPECT_TRUE(ok) << c.what;
          EXPECT_EQ(op, c.op) << c.what;
        }
      else
        {
          EXPECT_FALSE(ok) << c.what;
          EXPECT_EQ(reply.label(), c.reply) << c.what;
          EXPECT_EQ(reply.words(), 0u) << c.what;
        }
    }
  // Two words are the least that act, since the pin is the second; 62 words and 2 items reach 64
  // and do not act.
  EXPECT_FALSE(Icu::mask_request(Msg_tag(-1, 1, 0, 0)));
  EXPECT_TRUE(Icu::mask_request(Msg_tag(-1, 2, 0, 0)));
  EXPECT_FALSE(Icu::mask_request(Msg_tag(-1, 62, 2, 0)));
}

// ------------------------------------------------------------ the object

enum : Mword { Irq_slot = 7, Irq2_slot = 8, Weak_slot = 9, Task_slot = 10,
               // Kernel_pin is occupied in SetUp by a line without the user mark; User_pin starts
               // empty.
               Kernel_pin = 3, User_pin = 5, Nr_pins = 16 };

// The slot goes above bit 12 and the type that irq_of_item demands into bits 4 and 5: slot 7 gives
// 0x7030.
constexpr Mword cap_fp(Mword slot) { return slot << 12 | 3 << 4; }

// Interrupt n is pin n of one chip.
struct One_chip_mgr : Irq_mgr
{
  explicit One_chip_mgr(Pin_table_chip *c) : chip(c) {}
  Mword translate(Mword irq) const override { return irq; }
  Chip_pin chip_pin(Mword irq) const override { return {chip, irq}; }
  Mword nr_irqs() const override { return Nr_pins; }
  // With no MSIs, Op_info leaves its flag clear and Op_msi_info is refused before it gets to
  // msi_info.
  Mword nr_msis() const override { return 0; }
  int msi_info(Mword, Unsigned64, Msi_info *) const override { return -38; }
  Pin_table_chip *chip;
};

struct Icu_test : Ipc_env::Test
{
  Recording_chip chip{Nr_pins, 0, 8};
  One_chip_mgr mgr{&chip};
  Irq_mgr *old_mgr = nullptr;
  Recording_line kernel_line;           // the tick, say
  // The object is built in place here so that each test gets a fresh one and TearDown can run its
  // destructor by hand.
  alignas(Icu_pfc) unsigned char storage[sizeof(Icu_pfc)];
  Icu_pfc *icu = nullptr;
  Irq_sender *irq = nullptr, *irq2 = nullptr;
  Thread *drv = nullptr;
  std::vector<std::string> receives;
  void (*old_receive)(Mword, Kernel_entry_frame *, Mword) = nullptr;

  // The receive hook is a plain function pointer, so its lambda cannot capture the fixture and
  // reaches the current test's list through this static.
  static inline std::vector<std::string> *watch = nullptr;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    old_mgr = Irq_mgr::mgr;
    Irq_mgr::mgr = &mgr;
    old_receive = Kobject_helper::receive_phase;
    watch = &receives;
    Kobject_helper::receive_phase = [](Mword, Kernel_entry_frame *, Mword) {
      watch->push_back("receive");
    };
    // The constructor takes the ICU's initial slot, so a slot left over from an earlier test would
    // stop the kernel here.
    icu = new (storage) Icu_pfc();
    // Enabled from the start, so that a mask request which wrongly got through would be visible.
    kernel_line.set_enabled();
    ASSERT_TRUE(chip.attach(&kernel_line, Kernel_pin, false));
    irq = new_irq();
    irq2 = new_irq();
    ASSERT_TRUE(give(irq, ta, Irq_slot));
    ASSERT_TRUE(give(irq2, ta, Irq2_slot));
    ASSERT_TRUE(give(tb, ta, Task_slot));
    // A second capability to the same IRQ object, this time without the W right, for the bind that
    // must end in -ZV_EPERM.
    Cap_entry *e = nullptr;
    ASSERT_EQ(ta->obj_space()->insert(irq, Weak_slot, 0, ZV_CAP_FPAGE_S, &e),
              Obj_space::Insert_ok);
    // Item lookups go through the current thread's task, so the caller has to be a thread of ta,
    // which holds the capabilities.
    drv = thread(ta, 2);
    run(drv);
  }

  void TearDown() override
  {
    // The IRQ objects go with the task that holds their capabilities.
    testing::internal::CaptureStdout();
    // The destructor prints its warning, which the capture keeps out of the test output. Only
    // after it is the slot freed.
    icu->~Icu_pfc();
    testing::internal::GetCapturedStdout();
    Initial_kobjects::forget(Initial_kobjects::Icu);
    Kobject_helper::receive_phase = old_receive;
    Irq_mgr::mgr = old_mgr;
    Ipc_env::Test::TearDown();
  }

  Irq_sender *new_irq()
  {
    int err = 0;
    Kobject *o = Irq_sender::create(&quota, nullptr, Msg_tag(), nullptr, &err);
    EXPECT_TRUE(o);
    // The downcast holds because create has just made an Irq_sender.
    return static_cast<Irq_sender *>(Irq_object::from(o));
  }

  Zv::Utcb *utcb() { return drv->access_utcb(); }

  // A call on the object: the reply tag.
  Msg_tag call(Msg_tag tag, Mword flags = ZV_SYSF_SEND | ZV_SYSF_RECV)
  {
    Kernel_entry_frame *f = frame(drv, tag);
    // Register 0 carries the request tag in and the reply tag out. After a mask or unmask there is
    // no reply, so the returned value means nothing then.
    f->r[0] = tag.raw();
    icu->invoke(flags, 3, f, utcb());
    return Msg_tag(f->r[0]);
  }

  Msg_tag icu_item(Mword op, Mword pin, Mword slot)
  {
    utcb()->values[0] = op;
    utcb()->values[1] = pin;
    // The item follows the two plain words: a non-zero item word, then the flexpage that selects
    // the slot.
    utcb()->values[2] = 0xe;
    utcb()->values[3] = cap_fp(slot);
    return call(Msg_tag(-1, 2, 1, 0));
  }
  Msg_tag bind(Mword pin, Mword slot = Irq_slot) { return icu_item(Icu::Op_bind, pin, slot); }
  Msg_tag unbind(Mword pin, Mword slot = Irq_slot) { return icu_item(Icu::Op_unbind, pin, slot); }

  void mask(Mword op, Mword pin, unsigned words = 2)
  {
    utcb()->values[0] = op;
    utcb()->values[1] = pin;
    call(Msg_tag(-1, words, 0, 0));
  }
};

TEST_F(Icu_test, InitialObjectSlot)
{
  EXPECT_EQ(Initial_kobjects::obj(Initial_kobjects::Icu), static_cast<Kobject_interface *>(icu));
  EXPECT_STREQ(icu->kobject_type()->name, "Icu/Pfc");
  EXPECT_EQ(dyn_cast<Icu>(static_cast<Kobject_interface *>(icu)), static_cast<Icu *>(icu));
  // A failed kernel assertion arrives in these tests as a Kernel_stop exception.
  EXPECT_THROW(Initial_kobjects::register_obj(icu, Initial_kobjects::Icu), Kernel_stop);
}

TEST_F(Icu_test, InfoAndLabels)
{
  utcb()->values[0] = Icu::Op_info;
  Msg_tag r = call(Msg_tag(-1, 1, 0, 0));
  EXPECT_EQ(r.raw(), Msg_tag(0, 3, 0, 0).raw());
  EXPECT_EQ(utcb()->values[0], 0u);                         // no MSIs
  EXPECT_EQ(utcb()->values[1], Mword(Nr_pins));
  EXPECT_EQ(utcb()->values[2], 0u);

  utcb()->values[0] = Icu::Op_msi_info;
  EXPECT_EQ(call(Msg_tag(-1, 4, 0, 0)).label(), -ZV_ENOSYS);
  EXPECT_EQ(call(Msg_tag(-13, 1, 0, 0)).label(), -ZV_EBADPROTO);
  // The fake manager hands out any pin number unchecked, so pin 16 of 16 gets as far as the range
  // check in set_mode.
  utcb()->values[0] = Icu::Op_set_mode;
  utcb()->values[1] = Nr_pins;
  EXPECT_EQ(call(Msg_tag(-1, 3, 0, 0)).label(), -ZV_EINVAL);
}

TEST_F(Icu_test, BindAttachesAndRoutesToCpu0)
{
  EXPECT_EQ(bind(User_pin).raw(), 0u);
  EXPECT_EQ(chip.irq(User_pin), static_cast<Irq_line *>(irq));
  EXPECT_EQ(irq->chip(), &chip);
  EXPECT_THAT(chip.ops, Contains("set_cpu 5@0"));

  // Moving it: it leaves its old pin.
  EXPECT_EQ(bind(User_pin + 1).raw(), 0u);
  EXPECT_EQ(chip.irq(User_pin), nullptr);
  EXPECT_EQ(chip.irq(User_pin + 1), static_cast<Irq_line *>(irq));
}

TEST_F(Icu_test, BindErrors)
{
  // A pin the kernel holds.
  EXPECT_EQ(bind(Kernel_pin).label(), -ZV_EINVAL);
  EXPECT_EQ(chip.irq(Kernel_pin), &kernel_line);
  EXPECT_EQ(bind(User_pin, Weak_slot).label(), -ZV_EPERM);
  EXPECT_EQ(bind(User_pin, Task_slot).label(), -ZV_EINVAL);
  EXPECT_EQ(bind(User_pin, 0x99).label(), -ZV_EINVAL);

  // A malformed item: an IPC error.
  utcb()->values[0] = Icu::Op_bind;
  utcb()->values[1] = User_pin;
  utcb()->values[2] = 0;
  // Cleared first, so that the code found afterwards must come from this call.
  utcb()->error = 0;
  EXPECT_EQ(call(Msg_tag(-1, 2, 1, 0)).raw(), Msg_tag(Msg_tag::Error).raw());
  EXPECT_EQ(utcb()->error, Zv::Ipc_error::Snd_overflow);
  // The item's flexpage would lie past MR62.
  utcb()->values[0] = Icu::Op_bind;
  // 62 words and 1 item total 63, which decode accepts, so the refusal has to come from
  // irq_of_item: the item word at index 62 is valid, but its flexpage would need index 63.
  utcb()->values[62] = 0xe;
  EXPECT_EQ(call(Msg_tag(-1, 62, 1, 0)).raw(), Msg_tag(Msg_tag::Error).raw());
  EXPECT_EQ(chip.irq(User_pin), nullptr);
}

// Unbind takes only the IRQ object that the request names off the pin.
TEST_F(Icu_test, UnbindActsOnlyOnTheNamedIrq)
{
  ASSERT_EQ(bind(User_pin).raw(), 0u);

  EXPECT_EQ(unbind(Kernel_pin).raw(), 0u);                  // names irq, the tick sits there
  EXPECT_EQ(chip.irq(Kernel_pin), &kernel_line);
  EXPECT_EQ(kernel_line.chip(), &chip);
  EXPECT_THAT(chip.ops, Not(Contains("mask 3")));

  EXPECT_EQ(unbind(User_pin, Irq2_slot).raw(), 0u);         // another IRQ
  EXPECT_EQ(chip.irq(User_pin), static_cast<Irq_line *>(irq));

  EXPECT_EQ(unbind(User_pin).raw(), 0u);
  EXPECT_EQ(chip.irq(User_pin), nullptr);
  // A detached IRQ object points to the shared placeholder chip, not to null.
  EXPECT_EQ(irq->chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(unbind(User_pin).raw(), 0u);                    // nothing there: still 0
}

// Mask and unmask reach only lines that user level attached.
TEST_F(Icu_test, MaskSparesKernelLines)
{
  chip.ops.clear();
  mask(Icu::Op_mask, Kernel_pin);
  EXPECT_TRUE(kernel_line.enabled());
  EXPECT_THAT(chip.ops, IsEmpty());
  // Switched off directly, without the chip, so that the unmask request has something it could
  // wrongly change.
  kernel_line.clear_enabled();
  mask(Icu::Op_unmask, Kernel_pin);
  EXPECT_FALSE(kernel_line.enabled());
  EXPECT_THAT(chip.ops, IsEmpty());
  EXPECT_EQ(receives.size(), 2u);                           // no answer, the receive phase

  ASSERT_EQ(bind(User_pin).raw(), 0u);
  receives.clear();
  chip.ops.clear();
  // Nothing is assumed about the state after a bind: the first request flips it and the second
  // flips it back.
  bool const was = irq->enabled();
  mask(was ? Icu::Op_mask : Icu::Op_unmask, User_pin);
  EXPECT_EQ(irq->enabled(), !was);
  EXPECT_THAT(chip.ops, Contains(was ? "mask 5" : "unmask 5"));
  mask(was ? Icu::Op_unmask : Icu::Op_mask, User_pin);
  EXPECT_EQ(irq->enabled(), was);

  // Too short: nothing, but still no answer.
  chip.ops.clear();
  mask(Icu::Op_mask, User_pin, 1);
  EXPECT_THAT(chip.ops, IsEmpty());
  // Two effective requests and the short one since the list was cleared.
  EXPECT_EQ(receives.size(), 3u);
}

struct Pfc_case
{
  char const *what;
  unsigned words;
  Mword op, arg;
  long label;
  // The expected increase of the fake's counter, not its total.
  unsigned power_offs;
};

TEST_F(Icu_test, PlatformControl)
{
  Pfc_case const cases[] = {
    {"no words", 0, 1, 0, -ZV_EMSGTOOSHORT, 0},
    {"suspend", 1, 0, 0, -ZV_EBUSY, 0},
    {"shutdown, one word", 1, 1, 0, -ZV_EINVAL, 0},
    {"shutdown, three words", 3, 1, 0, -ZV_EINVAL, 0},
    {"power off refused by the firmware", 2, 1, 0, -ZV_ENOSYS, 1},
    {"shutdown, other kind", 2, 1, 2, -ZV_ENOSYS, 0},
    {"op 2", 1, 2, 0, 0, 0},
    {"unknown op", 1, 3, 0, -ZV_ENOSYS, 0},
  };
  for (Pfc_case const &c : cases)
    {
      unsigned const before = Platform_fake::power_offs;
      utcb()->values[0] = c.op;
      // Written even for one-word requests, so the word count in the tag alone decides that the
      // argument is absent.
      utcb()->values[1] = c.arg;
      EXPECT_EQ(call(Msg_tag(0, c.words, 0, 0)).label(), c.label) << c.what;
      EXPECT_EQ(Platform_fake::power_offs - before, c.power_offs) << c.what;
    }
  // Kept out of the table because the fake reset does not return: it throws, so there is no label
  // to compare.
  utcb()->values[0] = Icu_pfc::Pfc_shutdown;
  utcb()->values[1] = Icu_pfc::Shutdown_reset;
  EXPECT_THROW(call(Msg_tag(0, 2, 0, 0)), Kernel_stop);
}

}
