// CPU sets, and the scheduler proxy against the fake kernel: what it
// answers, what it forwards, and how the hot-plug interrupt refreshes it.

#include <string>

#include <zv/error_codes.h>
#include <zv/icu_protocol.h>
#include <zv/protocols.h>
#include <zv/scheduler_protocol.h>

#include "cpu_hotplug_server.h"
#include "cpu_set.h"
#include "sched_proxy.h"
#include "test_env.h"

namespace {

using Kiv::Cpu_set;
using Zv::Msg_tag;

// The set's first word: granularity in the top 8 bits, offset in the low 24, so offset has to stay
// below 2^24. Each map bit then stands for 2^g CPUs.
constexpr uint32_t set_word(uint32_t offset, uint32_t g) { return g << 24 | offset; }

// All CPUs at granularity 255 need shifts beyond the word's width: in a
// constant expression they must be defined.
static_assert(Cpu_set::all().refine(0) == Cpu_set{0, ~0U});
static_assert(Cpu_set::intersect(Cpu_set::all(), Cpu_set::of_map(5)) == Cpu_set::of_map(5));

TEST(CpuSet, Refine)
{
  // Each coarse bit spreads over several fine ones: 0b101 in groups of two is CPUs 0, 1, 4 and 5,
  // so 0b110011. Offset 5 in groups of four counts from 4, and two groups make 0xff. Bit 31 in
  // groups of four starts at CPU 124, which is bit 62 in groups of two and no longer fits. Asking
  // for a coarser set than the input changes nothing.
  struct { Cpu_set in; unsigned c; Cpu_set out; } const cases[] = {
    {Cpu_set::all(), 0, {0, ~0U}},
    {{set_word(0, 255), 0}, 0, {0, 0}},
    {{set_word(0, 40), 1}, 3, {set_word(0, 3), ~0U}},
    {{set_word(0, 1), 0b101}, 0, {0, 0b110011}},
    {{set_word(5, 2), 0b11}, 0, {set_word(4, 0), 0xff}},       // offset to whole groups
    {{set_word(0, 2), 1U << 31}, 1, {set_word(0, 1), 0}},       // bits beyond 31 are lost
    {{set_word(8, 0), 0b11}, 0, {set_word(8, 0), 0b11}},        // already that fine
    {{set_word(8, 0), 0b11}, 2, {set_word(8, 0), 0b11}},
  };
  for (auto const &c : cases)
    EXPECT_EQ(c.in.refine(c.c), c.out) << std::hex << c.in.word << "/" << c.in.map << " to " << c.c;
}

TEST(CpuSet, Intersect)
{
  // The result has the finer granularity and the larger offset of the two: bit 1 in groups of two
  // is CPUs 2 and 3, which leaves 0b1100 of 0b1110. CPU 2 against CPUs 0 and 1 gives an empty map
  // at offset 2, whereas sets too far apart give all zero.
  struct { Cpu_set a, b, out; } const cases[] = {
    {Cpu_set::all(), Cpu_set::of_map(0b0101), Cpu_set::of_map(0b0101)},
    {Cpu_set::of_map(0b0010), Cpu_set::of_map(0b0101), Cpu_set::of_map(0)},
    {Cpu_set::all(), Cpu_set::all(), Cpu_set::all()},
    // b starts 3 CPUs later: a's bit 3 meets b's bit 0.
    {Cpu_set::of_map(0b0011000), {set_word(3, 0), 0b0101}, {set_word(3, 0), 0b0001}},
    {{set_word(3, 0), 0b0101}, Cpu_set::of_map(0b1111000), {set_word(3, 0), 0b0101}},
    {{set_word(2, 0), 0b1}, Cpu_set::of_map(0b11), {set_word(2, 0), 0}},
    // 32 CPUs apart or more: nothing in common.
    {{set_word(32, 0), ~0U}, Cpu_set::of_map(~0U), {0, 0}},
    {Cpu_set::of_map(~0U), {set_word(40, 0), ~0U}, {0, 0}},
    // Groups of 2 CPUs against single CPUs, and group distances.
    {{set_word(0, 1), 0b10}, Cpu_set::of_map(0b1110), Cpu_set::of_map(0b1100)},
    {{set_word(4, 1), 0b1}, {set_word(0, 1), 0b111}, {set_word(4, 1), 0b1}},
  };
  for (auto const &c : cases)
    EXPECT_EQ(Cpu_set::intersect(c.a, c.b), c.out)
      << std::hex << c.a.word << "/" << c.a.map << " and " << c.b.word << "/" << c.b.map;
}

// The fake kernel's scheduler: online CPUs and CPU count in its info.
struct Kernel : Unit::Fake_kernel
{
  uint32_t online = 0xf, count = 4;
  Msg_tag sched_reply{0, 0, 0, 0};      // of run thread

  Kernel()
  {
    // The handler keeps a pointer to this object, so a Kernel has to outlive the calls made
    // against it; tests change online, count and sched_reply, and the next call sees the new
    // values.
    Fake::handler = [this](Fake::Call const &c, Zv::Utcb *u) {
      if (c.tag.label() != ZV_PROTO_SCHEDULER)
        return Msg_tag();
      if (c.mr[0] == Zv::Sched::Op_run_thread)
        return sched_reply;
      // The info answer is three words; the proxy passes the third on unchanged.
      u->values[0] = online;
      u->values[1] = count;
      u->values[2] = 2;
      return Msg_tag(0, 3, 0, 0);
    };
  }
};

Kiv::Sched_proxy *proxy(uint32_t allowed, uint32_t base = 10, uint32_t limit = 20)
{
  // A Kernel must exist by now, as the proxy takes the online CPUs from it. The caller deletes the
  // proxy, which also takes it off the list of all proxies.
  auto *p = new Kiv::Sched_proxy;
  p->set_priorities(base, limit);
  p->set_allowed_cpus(allowed);
  return p;
}

TEST(SchedProxy, InfoMapsTheEffectiveCpus)
{
  Kernel k;
  Kiv::Sched_proxy *p = proxy(0b0101);
  // The effective set is CPUs 0 and 2. In groups of two both groups have one of them, so the map
  // is 0b11; counted from CPU 1, CPU 2 is bit 1; a single group of 2^255 holds both and gives bit
  // 0.
  struct { uint32_t word; long result; uint32_t map; } const cases[] = {
    {set_word(0, 0), 0, 0b0101},
    {set_word(0, 1), 0, 0b11},
    {set_word(0, 255), 0, 0b1},
    {set_word(1, 0), 0, 0b010},
    {set_word(3, 1), 0, 0b1},          // from CPU 2, the group's first
    {set_word(3, 0), 0, 0},
    {set_word(4, 0), -ZV_ERANGE, 0},   // at the CPU count
    {set_word(0xffffff, 0), -ZV_ERANGE, 0},
  };
  for (auto const &c : cases)
    {
      uint32_t map = 0;
      EXPECT_EQ(p->info(c.word, &map), c.result) << std::hex << c.word;
      if (!c.result)
        {
          EXPECT_EQ(map, c.map) << std::hex << c.word;
        }
    }
  delete p;

  // More than 32 CPUs reported count as 32.
  k.count = 100;
  k.online = ~0U;
  // The earlier proxy took its answer from the old values, so a new one is made.
  p = proxy(~0U);
  uint32_t map = 0;
  EXPECT_EQ(p->info(set_word(31, 0), &map), 0);
  EXPECT_EQ(map, 1U);
  EXPECT_EQ(p->info(set_word(32, 0), &map), -ZV_ERANGE);
  delete p;
}

TEST(SchedProxy, PriorityAndCpusForwarded)
{
  Kernel k;
  Kiv::Sched_proxy *p = proxy(0b0101);
  // The priority is added to the base 10 and capped at the limit 20: 5 gives 15, 15 gives 20.
  // 0xfffffff8 + 10 wraps to 2, so the cap cannot rest on the 32-bit sum. All_cpus stands for the
  // whole effective set, and a request for CPU 1 alone leaves an empty map.
  struct { uint32_t prio; uint32_t word, map; uint32_t out_prio; Cpu_set out_cpus; } const cases[] = {
    {15, Zv::Sched::All_cpus, 1, 20, Cpu_set::of_map(0b0101)},
    {5, Zv::Sched::All_cpus, 1, 15, Cpu_set::of_map(0b0101)},
    {0, 0, 0b0100, 10, Cpu_set::of_map(0b0100)},
    {10, 0, 0b0010, 20, Cpu_set::of_map(0)},
    // A priority near 2^32 does not wrap below the window.
    {0xfffffff8, Zv::Sched::All_cpus, 1, 20, Cpu_set::of_map(0b0101)},
    {0xffffffff, Zv::Sched::All_cpus, 1, 20, Cpu_set::of_map(0b0101)},
  };
  for (auto const &c : cases)
    {
      Kiv::Sched_params const f = p->forwarded({{c.word, c.map}, c.prio, 77});
      EXPECT_EQ(f.prio, c.out_prio) << c.prio;
      EXPECT_EQ(f.cpus, c.out_cpus) << c.prio;
      EXPECT_EQ(f.quantum, 77U);
    }
  delete p;
}

Msg_tag send(Kiv::Sched_proxy *p, long proto, std::vector<uint32_t> const &w, unsigned items = 0)
{
  // w holds the words and then two for each item, while the tag counts words without the items:
  // the bind row's four values are 2 words and 1 item.
  std::copy(w.begin(), w.end(), Fake::utcb.values);
  return p->dispatch(Msg_tag(proto, unsigned(w.size()) - 2 * items, items, 0),
                     uint32_t(reinterpret_cast<uintptr_t>(p)), &Fake::utcb);
}

TEST(SchedProxy, Protocols)
{
  Kernel k;
  Kiv::Sched_proxy *p = proxy(0b0101);
  long const sched = ZV_PROTO_SCHEDULER, icu = ZV_PROTO_IRQ;
  uint32_t const thread_item = 0x38;    // a received capability
  // Scheduler operations are 0 for info, 1 for run thread and 2 for the idle time, which is not
  // supported. The one interrupt has number 0, so binding or unbinding 1 fails. Mask and unmask
  // get no reply, hence -ZV_ENOREPLY.
  struct { char const *what; long proto; std::vector<uint32_t> w; unsigned items; long result; }
  const cases[] = {
    {"empty", sched, {}, 0, -ZV_EMSGTOOSHORT},
    {"info short", sched, {0}, 0, -ZV_EMSGTOOSHORT},
    {"info beyond", sched, {0, 4}, 0, -ZV_ERANGE},
    {"run short", sched, {1, 0, 1, 2}, 0, -ZV_EMSGTOOSHORT},
    {"run without thread", sched, {1, 0, 1, 2, 0}, 0, -ZV_EINVAL},
    {"run with a local id", sched, {1, 0, 1, 2, 0, 0x3c, 0x1000}, 1, -ZV_EINVAL},
    {"idle time short", sched, {2, 0}, 0, -ZV_EMSGTOOSHORT},
    {"idle time", sched, {2, 0, 1}, 0, -ZV_ENOSYS},
    {"other", sched, {3}, 0, -ZV_ENOSYS},
    {"bind without irq", icu, {Zv::Icu_ops::Op_bind, 0}, 0, -ZV_EINVAL},
    {"bind interrupt 1", icu, {Zv::Icu_ops::Op_bind, 1, thread_item, 0x100000}, 1, -ZV_EINVAL},
    {"bind", icu, {Zv::Icu_ops::Op_bind, 0, thread_item, 0x100000}, 1, -ZV_ENOMEM},
    {"unbind 1", icu, {Zv::Icu_ops::Op_unbind, 1}, 0, -ZV_EINVAL},
    {"unbind", icu, {Zv::Icu_ops::Op_unbind, 0}, 0, 0},
    {"msi short", icu, {Zv::Icu_ops::Op_msi_info, 0, 0}, 0, -ZV_EMSGTOOSHORT},
    {"msi", icu, {Zv::Icu_ops::Op_msi_info, 0, 0, 0}, 0, -ZV_EINVAL},
    {"mask", icu, {Zv::Icu_ops::Op_mask, 0}, 0, -ZV_ENOREPLY},
    {"unmask", icu, {Zv::Icu_ops::Op_unmask, 0}, 0, -ZV_ENOREPLY},
    {"mode short", icu, {Zv::Icu_ops::Op_set_mode, 0}, 0, -ZV_EMSGTOOSHORT},
    {"mode", icu, {Zv::Icu_ops::Op_set_mode, 0, 0}, 0, 0},
    {"icu other", icu, {7}, 0, -ZV_ENOSYS},
    {"foreign label", ZV_PROTO_DATASPACE, {0}, 0, -ZV_EBADPROTO},
  };
  for (auto const &c : cases)
    EXPECT_EQ(send(p, c.proto, c.w, c.items).label(), c.result) << c.what;
  EXPECT_EQ(p->notification(), uint32_t(ZV_INVALID_CAP)) << "the pool keeps its receive slot";

  Msg_tag t = send(p, sched, {0, set_word(0, 0)});
  ASSERT_EQ(t.label(), 0);
  EXPECT_EQ(t.words(), 3U);
  EXPECT_EQ(std::vector<uint32_t>(Fake::utcb.values, Fake::utcb.values + 3),
            (std::vector<uint32_t>{0b0101, 4, 2}));
  t = send(p, icu, {Zv::Icu_ops::Op_info});
  EXPECT_EQ(std::vector<uint32_t>(Fake::utcb.values, Fake::utcb.values + 3),
            (std::vector<uint32_t>{0, 1, 0}));

  // Run thread: the kernel's scheduler gets the received thread with the
  // priority in the window and the CPUs cut down; its answer is the reply.
  Fake::calls.clear();
  k.sched_reply = Msg_tag(-ZV_EPERM, 0, 0, 0);
  t = send(p, sched, {1, Zv::Sched::All_cpus, 1, 15, 0, thread_item, 0x100000}, 1);
  EXPECT_EQ(t.label(), -ZV_EPERM);
  ASSERT_EQ(Fake::calls.size(), 1U);
  Fake::Call const &c = Fake::calls[0];
  EXPECT_EQ(c.sel & ~0xfU, 0x7000U);
  EXPECT_EQ(c.tag.label(), ZV_PROTO_SCHEDULER);
  // All_cpus became offset 0 with the allowed map, and priority 15 + 10 was capped at 20. The last
  // two words are the item that hands on the thread.
  EXPECT_EQ(c.mr, (std::vector<uint32_t>{1, 0, 0b0101, 20, 0, 8, 0x100034}));
  k.sched_reply = Msg_tag(Msg_tag::Error);
  // A failed call to the kernel takes its error from here, and the reply is -2000 - 5.
  Fake::utcb.error = 5;
  EXPECT_EQ(send(p, sched, {1, 0, 1, 2, 0, thread_item, 0x100000}, 1).label(), -2005);

  Fake::utcb.values[0] = 1;
  Fake::utcb.values[1] = 0;
  ASSERT_EQ(p->dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), 0, &Fake::utcb).label(), 0);
  EXPECT_EQ(int32_t(Fake::utcb.values[0]), ZV_PROTO_SCHEDULER);
  EXPECT_STREQ(reinterpret_cast<char const *>(&Fake::utcb.values[2]), "N2Zv9SchedulerE");
  delete p;
}

// The hot-plug interrupt reaches every proxy: each asks the kernel anew;
// a reply it cannot read leaves it as it was.
TEST(SchedProxy, HotplugRefreshesEveryProxy)
{
  Kernel k;
  k.online = 0b0001;
  Kiv::Sched_proxy *a = proxy(0b0101), *b = proxy(0b0110);
  EXPECT_EQ(a->effective(), Cpu_set::of_map(0b0001));
  EXPECT_EQ(b->effective(), Cpu_set::of_map(0));

  Kiv::Cpu_hotplug_server hotplug;
  k.online = 0b1111;
  // The server's constructor made calls of its own, which must not count.
  Fake::calls.clear();
  // The label has to be the address of the Epiface part, which need not be the address of the
  // whole object.
  uint32_t const label = uint32_t(reinterpret_cast<uintptr_t>(static_cast<Zv::Epiface *>(&hotplug)));
  EXPECT_EQ(hotplug.dispatch(Msg_tag(ZV_PROTO_IRQ, 0, 0, 0), label, &Fake::utcb).label(),
            -ZV_ENOREPLY);
  EXPECT_EQ(Fake::calls.size(), 2U) << "one info request each, no IRQ to trigger";
  EXPECT_EQ(a->effective(), Cpu_set::of_map(0b0101));
  EXPECT_EQ(b->effective(), Cpu_set::of_map(0b0110));
  uint32_t map = 0;
  EXPECT_EQ(b->info(0, &map), 0);
  EXPECT_EQ(map, 0b0110U);

  // A refused info request leaves the sets alone.
  Fake::handler = [](Fake::Call const &, Zv::Utcb *) { return Msg_tag(-ZV_EPERM, 3, 0, 0); };
  hotplug.handle_irq();
  EXPECT_EQ(a->effective(), Cpu_set::of_map(0b0101));
  // Success, but with two words instead of three, so the answer is not used.
  Fake::handler = [](Fake::Call const &, Zv::Utcb *) { return Msg_tag(0, 2, 0, 0); };
  hotplug.handle_irq();
  EXPECT_EQ(a->effective(), Cpu_set::of_map(0b0101));
  delete a;
  delete b;
  // Within one process this also needs the earlier tests to have deleted their proxies.
  EXPECT_TRUE(Kiv::Sched_proxy::all().empty());
}

// The hot-plug server's IRQ: made by the factory, bound to the own thread
// under the server's address, then to the kernel scheduler's interrupt.
TEST(SchedProxy, HotplugServerBindsItsIrq)
{
  Kernel k;
  Fake::calls.clear();
  Kiv::Cpu_hotplug_server s;
  // Factory, thread, scheduler, in this order: the interrupt must exist before it can be bound,
  // and it has its receiver before the scheduler can trigger it.
  ASSERT_EQ(Fake::calls.size(), 3U);
  uint32_t const irq = s.irq();
  EXPECT_EQ(Fake::calls[0].tag.label(), ZV_PROTO_FACTORY);
  EXPECT_EQ(Fake::calls[0].mr, (std::vector<uint32_t>{uint32_t(ZV_PROTO_IRQ_SENDER)}));
  EXPECT_EQ(Fake::calls[1].sel & ~0xfU, irq);
  EXPECT_EQ(Fake::calls[1].tag.label(), ZV_PROTO_KOBJECT);
  EXPECT_EQ(Fake::calls[1].mr, (std::vector<uint32_t>{
    0x10, uint32_t(reinterpret_cast<uintptr_t>(static_cast<Zv::Epiface *>(&s))), 8, 0x3034}));
  EXPECT_EQ(Fake::calls[2].sel & ~0xfU, 0x7000U);
  EXPECT_EQ(Fake::calls[2].tag.label(), ZV_PROTO_IRQ);
  EXPECT_EQ(Fake::calls[2].mr, (std::vector<uint32_t>{0, 0, 8, irq | 0x37}));

  // Each step's failure has its line, and the root task goes on.
  struct { long failing; char const *line; } const cases[] = {
    {ZV_PROTO_FACTORY, "KIV: FATAL: Could not allocate IRQ for CPU hotplug\n"},
    {ZV_PROTO_KOBJECT, "KIV: FATAL: Could not attach to CPU hotplug IRQ\n"},
    {ZV_PROTO_IRQ, "KIV: FATAL: Could not bind CPU hotplug IRQ to scheduler\n"},
  };
  for (auto const &c : cases)
    {
      // Copied into the handler, which stays installed after this turn of the loop.
      long const failing = c.failing;
      Fake::handler = [failing](Fake::Call const &call, Zv::Utcb *) {
        return call.tag.label() == failing ? Msg_tag(-ZV_ENOMEM, 0, 0, 0) : Msg_tag();
      };
      // Exactly one line: after a failed step the later ones print nothing.
      EXPECT_EQ(Unit::output_of([] { Kiv::Cpu_hotplug_server f; }), c.line);
    }
}

}
