/*
 * Plays client and kernel for the server: requests are written into the message registers and
 * passed to dispatch(), and the reply is read from the same registers. A table covers page faults
 * and mapping requests, and further tests follow gate creation, the questions about supported
 * protocols and the debug dump. The serving loop and the startup sequence run against a fake
 * kernel that records calls and gives prepared answers. Memory claimed by one request stays
 * claimed, so the order of requests on one server matters.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "debugger_object.h"
#include "kip_builder.h"
#include "log_iobackend.h"
#include "meta_protocol.h"
#include "tessel0_server.h"
#include "tessel0_startup.h"
#include "test_env.h"

namespace {

typedef Mem_map::Range R;

// A client's number is the gate label shifted right by 4: 0x40 gives 4, and 0xc3 gives 12 once the
// two rights bits are dropped.
enum : uint32_t
{
  Kip = 0x40002000,
  Root_task = 0x40,                 // the kernel's gate: client 4
  Client_12 = 0xc0 | 3,             // a factory gate, with both rights bits
  // Fills the registers before a request, so that a word the server failed to write can be
  // recognised in a reply.
  Stale = 0xdeadbeef,
};

// Packs address, order (log2 of the size) and rights into one word. fp(0x40200000, 21, 7) is
// 0x40200000 | 0x540 | 0x10 | 7 = 0x40200557. The address is not masked, so unaligned ones can be
// tested as well.
constexpr uint32_t fp(uint32_t addr, unsigned order, unsigned rights = 0)
{ return addr | order << 6 | 0x10 | rights; }
// Operations sit below a fixed prefix: 0x60 becomes 0xffffff60. The low four bits do not select an
// operation, so 0x6f is served like 0x60.
constexpr uint32_t op(uint32_t o) { return 0xffffff00 | o; }

// RAM: free memory, the root task's image and device tree, another
// client's memory, more free memory; I/O: below RAM and a frame buffer.
struct Server_env
{
  Server_env()
  {
    for (R const &r : {R{0x40000000, 0x400fffff, 7}, R{0x40100000 | 4, 0x4010ffff, 7},
                       R{0x40110000 | 4, 0x40110fff, 0}, R{0x40120000 | 12, 0x4012ffff, 7},
                       R{0x40200000, 0x403fffff, 7}})
      EXPECT_TRUE(env.ram.insert(r));
    EXPECT_TRUE(env.iomem.insert(R{0, 0x3fffffff, 6}));
    EXPECT_TRUE(env.iomem.insert(R{0x4f000000, 0x4f7fffff, 6}));
    for (auto &w : env.ipc.u.values)
      w = Stale;
  }

  // Calls dispatch() directly, without the serving loop. Registers beyond mrs keep their old
  // contents, which is what a message that is too short looks like. items goes into the tag alone;
  // no typed item is written.
  Zv::Msg_tag ask(long label, std::vector<uint32_t> const &mrs, uint32_t gate = Root_task,
                  unsigned items = 0)
  {
    for (unsigned i = 0; i < mrs.size(); ++i)
      env.ipc.u.values[i] = mrs[i];
    return server.dispatch(Zv::Msg_tag(label, mrs.size(), items, 0), gate);
  }

  Maps_env env;
  // Has pointers into env and must be declared after it, so that it is built later and destroyed
  // first.
  Tessel0_server server{&env.ipc, Memory_maps{&env.ram, &env.iomem}, Kip};
};

struct Case
{
  char const *name;
  long label;
  std::vector<uint32_t> mrs;
  uint32_t gate;
  // 0 announces a mapping; the negative values are errors sent without any words. -1001 stands for
  // a message that is too short, -38 for an unknown operation, -22 for a bad argument, -12 for
  // memory that cannot be given and -39 for an unknown protocol.
  long reply;                       // reply label
  // mr0 is the address with 0x38 in its low bits for cached memory or 0x18 for uncached; mr1 is
  // the flexpage with the rights granted. Error rows leave them at 0 and do not compare them.
  uint32_t mr0 = 0, mr1 = 0;        // of a map reply
};

// A fault address has flags in its low bits and is rounded down: 0x40000003 maps the page
// 0x40000000 with order 12. For "map any" the server picks the place: 1 MB fits at 0x40000000, but
// that free range is just 1 MB long, so 2 MB come from 0x40200000.
Case const map_cases[] = {
  // Page faults: the claimed page with its range's rights.
  {"read fault, own image", -2, {0x40100001, 0x40100000}, Root_task, 0, 0x40100038, fp(0x40100000, 12, 7)},
  {"write fault, free RAM", -2, {0x40000002 | 1, 0}, Root_task, 0, 0x40000038, fp(0x40000000, 12, 7)},
  {"fault on another client's", -2, {0x40120001, 0}, Root_task, -12},
  {"the other client's own", -2, {0x40120001, 0}, Client_12, 0, 0x40120038, fp(0x40120000, 12, 7)},
  {"fault on the device tree", -2, {0x40110001, 0}, Root_task, -12},
  {"fault outside RAM", -2, {0x09000001, 0}, Root_task, -12},
  {"fault with one word", -2, {0x40000001}, Root_task, -1001},
  // Root-pager protocol.
  {"no words", -6, {}, Root_task, -1001},
  {"below the prefix", -6, {0xfffffe60, fp(0x40200000, 12)}, Root_task, -38},
  {"unknown op", -6, {op(0xb0)}, Root_task, -38},
  {"map RAM without flexpage", -6, {op(0x60)}, Root_task, -1001},
  {"map RAM", -6, {op(0x60), fp(0x40200000, 21)}, Root_task, 0, 0x40200038, fp(0x40200000, 21, 7)},
  {"map RAM, low bits ignored", -6, {op(0x6f), fp(0x40000000, 12)}, Root_task, 0, 0x40000038,
   fp(0x40000000, 12, 7)},
  {"map RAM, unaligned", -6, {op(0x60), fp(0x40201000, 21)}, Root_task, -22},
  {"map RAM, order 11", -6, {op(0x60), fp(0x40200000, 11)}, Root_task, -22},
  {"map RAM, order 32", -6, {op(0x60), fp(0, 32)}, Root_task, -22},
  {"map RAM, order 63", -6, {op(0x60), fp(0, 63)}, Root_task, -22},
  {"map RAM, another client's", -6, {op(0x60), fp(0x40120000, 12)}, Root_task, -12},
  {"map RAM, own image", -6, {op(0x60), fp(0x40100000, 16)}, Root_task, 0, 0x40100038,
   fp(0x40100000, 16, 7)},
  {"map RAM, own but not executable", -6, {op(0x60), fp(0x40110000, 12)}, Root_task, -12},
  {"map RAM, over two ranges", -6, {op(0x60), fp(0x40100000, 20)}, Root_task, -12},
  {"map I/O uncached", -6, {op(0x70), fp(0x09000000, 12)}, Root_task, 0, 0x09000018,
   fp(0x09000000, 12, 6)},
  {"map I/O cached", -6, {op(0x80), fp(0x4f000000, 23)}, Client_12, 0, 0x4f000038,
   fp(0x4f000000, 23, 6)},
  {"map I/O over RAM", -6, {op(0x70), fp(0x40000000, 12)}, Root_task, -12},
  {"map I/O order 32", -6, {op(0x80), fp(0, 32)}, Root_task, -22},
  {"map any, 1 MB", -6, {op(0x90), 20 << 6 | 0x10}, Root_task, 0, 0x40000038, fp(0x40000000, 20, 7)},
  {"map any, 2 MB", -6, {op(0x90), 21 << 6}, Client_12, 0, 0x40200038, fp(0x40200000, 21, 7)},
  {"map any, order 11", -6, {op(0x90), 11 << 6}, Root_task, -22},
  {"map any, order 32", -6, {op(0x90), 32 << 6}, Root_task, -22},
  {"map any, none left", -6, {op(0x90), 30 << 6}, Root_task, -12},
  {"map any, no flexpage", -6, {op(0x90)}, Root_task, -1001},
  {"map KIP", -6, {op(0xa0)}, Client_12, 0, 0x40002038, fp(0x40002000, 12, 5)},
  // Everything else.
  {"I/O-port fault", -8, {0x1234, 0}, Root_task, -22},
  {"exception from a client", -5, std::vector<uint32_t>(22, 0), Root_task, -39},
  {"unknown label", 0x1234, {1}, Root_task, -39},
  {"positive label", 1, {}, Root_task, -39},
  {"log label", -13, {0, 0}, Root_task, -39},
};

TEST(Request_dispatch, MapRequestsAndErrors)
{
  for (Case const &c : map_cases)
    {
      SCOPED_TRACE(c.name);
      // A new server for each row, because a successful request changes the owner of the memory.
      Server_env s;
      Zv::Msg_tag const t = s.ask(c.label, c.mrs, c.gate);
      EXPECT_EQ(t.label(), c.reply);
      EXPECT_FALSE(t.has_error());
      if (c.reply)
        {
          EXPECT_EQ(t.raw(), Zv::Msg_tag(c.reply, 0, 0, 0).raw());
          continue;
        }
      EXPECT_EQ(t.raw(), 0x40u);                   // one typed item
      EXPECT_EQ(s.env.ipc.u.values[0], c.mr0);
      EXPECT_EQ(s.env.ipc.u.values[1], c.mr1);
      // Mapping is decided from the maps alone; the kernel is not called for it.
      EXPECT_TRUE(s.env.ipc.calls.empty());
    }
}

TEST(Request_dispatch, HandedOutRamIsRefusedToOthers)
{
  Server_env s;
  // The 2 MB are free at first, and this request makes them the root task's. The same request from
  // client 12 then fails, as does a fault on a single page of them.
  ASSERT_EQ(s.ask(-6, {op(0x60), fp(0x40200000, 21)}).label(), 0);
  EXPECT_EQ(s.ask(-6, {op(0x60), fp(0x40200000, 21)}, Client_12).label(), -12);
  EXPECT_EQ(s.ask(-2, {0x40200001, 0}, Client_12).label(), -12);
  // The owner asks again and faults in it: served.
  EXPECT_EQ(s.ask(-6, {op(0x60), fp(0x40200000, 21)}).label(), 0);
  EXPECT_EQ(s.ask(-2, {0x40201002, 0}).label(), 0);
  EXPECT_EQ(s.env.ipc.u.values[1], fp(0x40201000, 12, 7));
  // Frame-buffer memory goes to anyone, as often as asked.
  EXPECT_EQ(s.ask(-6, {op(0x80), fp(0x4f000000, 23)}).label(), 0);
  // The I/O map records no owner for a mapping, unlike the RAM map, so a second client gets the
  // same range.
  EXPECT_EQ(s.ask(-6, {op(0x80), fp(0x4f000000, 23)}, Client_12).label(), 0);
}

TEST(Request_dispatch, DebugDumpPrintsAndRepliesWithoutWords)
{
  Server_env s;
  s.env.out.take();
  EXPECT_EQ(s.ask(-6, {op(0xc0)}).raw(), Zv::Msg_tag(0, 0, 0, 0).raw());
  // 163 is the length of the expected text, so the range lines behind it are not compared. The 7
  // objects are five RAM and two I/O ranges; at 24 bytes each they take 168 bytes, and 169 objects
  // take 4056.
  EXPECT_EQ(s.env.out.take().substr(0, 163),
            "TESSEL0: Memory usage: a total of 16384 bytes are in the memory pool\n"
            "  allocated 7 of 169 objects\n"
            "  these are 168 of 4056 bytes\n"
            "TESSEL0: Dump of all resource maps\n");
}

TEST(Gate_factory, CreatesGatesAtConsecutiveSlots)
{
  Server_env s;
  // Both rounds use the same server: the second gate has to land one slot further, 0x1000 above
  // the first.
  for (uint32_t slot : {0xc000u, 0xd000u})
    {
      s.env.ipc.calls.clear();
      Zv::Msg_tag const t = s.ask(-15, {uint32_t(-6)}, Root_task);
      ASSERT_EQ(t.raw(), 0x40u);
      EXPECT_EQ(s.env.ipc.u.values[0], 8u);
      EXPECT_EQ(s.env.ipc.u.values[1], slot | 0x37);

      ASSERT_EQ(s.env.ipc.calls.size(), 1u);
      Fake_ipc::Call const &k = s.env.ipc.calls[0];
      EXPECT_EQ(k.selector, 0x2003u);
      EXPECT_EQ(k.tag.raw(), Zv::Msg_tag(-15, 3, 1, 0).raw());
      EXPECT_EQ(k.timeouts, 0u);
      // Three words of the message and then one typed item, which takes two words.
      std::vector<uint32_t> const words(k.utcb.values, k.utcb.values + 5);
      // The slot also determines the new gate's label: 0xc000 gives 0xc0, client 12, and 0xd000
      // gives 0xd0, client 13. Clients of different gates are thereby kept apart.
      EXPECT_EQ(words, (std::vector<uint32_t>{0, 0x40001, (slot >> 12) << 4, 8, 0x3037}));
      EXPECT_EQ(k.utcb.buf_desc, 0u);
      // Names the slot in which the kernel puts the new gate, so it must be set before the call.
      EXPECT_EQ(k.utcb.buffers[0], slot | 0xa);
      // The receive buffer is closed again.
      EXPECT_EQ(s.env.ipc.u.buffers[0], 0u);
    }
  // The first gate's clients have the id 12.
  EXPECT_EQ(s.ask(-2, {0x40120001, 0}, (0xc000 >> 12) << 4).label(), 0);
}

TEST(Gate_factory, Refusals)
{
  // kernel is the answer to the creation call. The first two rows are refused before that call is
  // made. The kernel's own error is passed on, while a failed IPC becomes -12.
  struct { char const *name; std::vector<uint32_t> mrs; Fake_ipc::Answer kernel; long reply; } const cases[] = {
    {"no words", {}, {}, -1001},
    {"other protocol", {0}, {}, -19},
    {"kernel refuses", {uint32_t(-6)}, {Zv::Msg_tag(-12, 0, 0, 0)}, -12},
    {"kernel quota", {uint32_t(-6)}, {Zv::Msg_tag(-17, 0, 0, 0)}, -17},
    {"IPC error", {uint32_t(-6)}, {Zv::Msg_tag(0, 0, 0, Zv::Msg_tag::Error)}, -12},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Server_env s;
      s.env.ipc.answers.push_back(c.kernel);
      EXPECT_EQ(s.ask(-15, c.mrs).raw(), Zv::Msg_tag(c.reply, 0, 0, 0).raw());
      // A refusal must not use up a slot; the next request tries the same one again.
      EXPECT_EQ(s.server.next_gate_slot(), 0xc000u);
    }
}

TEST(Gate_factory, SlotLimit)
{
  Server_env s;
  unsigned n = 0;
  while (s.ask(-15, {uint32_t(-6)}).label() == 0)
    ++n;
  // 0x1000 slots up to the limit minus the first 12, which makes 4084 gates.
  EXPECT_EQ(n, (0x1000000u - 0xc000u) / 0x1000u);
  EXPECT_EQ(s.ask(-15, {uint32_t(-6)}).label(), -12);
  EXPECT_EQ(s.server.next_gate_slot(), 0x1000000u);
}

TEST(Meta_protocol, Operations)
{
  // The answer to a "supports" question travels in the reply label, 1 for yes and 0 for no, so 0
  // is not an error there. In the second row, 60 words plus two items of two words each make 64.
  struct { char const *name; std::vector<uint32_t> mrs; unsigned items; long reply; unsigned words; } const cases[] = {
    {"no words", {}, 0, -1001, 0},
    {"too many words and items", std::vector<uint32_t>(60, 0), 2, -1001, 0},
    {"number of interfaces", {0}, 0, 1, 0},
    {"interface info, one word", {1}, 0, -1001, 0},
    {"interface info, index 1", {1, 1}, 0, -34, 0},
    {"supports, one word", {2}, 0, -1001, 0},
    {"supports -6", {2, uint32_t(-6)}, 0, 1, 0},
    {"supports -15", {2, uint32_t(-15)}, 0, 1, 0},
    {"supports 0", {2, 0}, 0, 0, 0},
    {"supports -21", {2, uint32_t(-21)}, 0, 0, 0},
    {"unknown operation", {3}, 0, -38, 0},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Server_env s;
      EXPECT_EQ(s.ask(-21, c.mrs, Root_task, c.items).raw(), Zv::Msg_tag(c.reply, c.words, 0, 0).raw());
    }
}

TEST(Meta_protocol, InterfaceInfoSendsTheNameAndNothingStale)
{
  Server_env s;
  Zv::Msg_tag const t = s.ask(-21, {1, 0});
  std::string const name = tessel0_type_info.name;
  unsigned const len = name.size() + 1;
  // Two leading words plus the name rounded up: 13 characters and the terminator are 14 bytes,
  // which need 4 words, so (14 + 11) / 4 = 6.
  ASSERT_EQ(t.raw(), Zv::Msg_tag(0, (len + 11) / 4, 0, 0).raw());
  Zv::Utcb const &u = s.env.ipc.u;
  EXPECT_EQ(u.values[0], uint32_t(-6));
  EXPECT_EQ(u.values[1], len);
  EXPECT_EQ(std::string(reinterpret_cast<char const *>(&u.values[2])), name);
  // The name does not fill its last word. Padding left over from before would send old register
  // contents to the client.
  for (unsigned i = 2; i < t.words(); ++i)
    EXPECT_NE(u.values[i], uint32_t(Stale)) << i;
  EXPECT_EQ(name, "N2Zv7Tessel0E");
}

TEST(Server_loop, RepliesThenFallsBackToTheOpenWait)
{
  Server_env s;
  auto fault = [](Zv::Utcb *u) { u->values[0] = 0x40000001; u->values[1] = 0; };
  // The answers are used up in this order, one for each kernel call. After the failed reply the
  // server must go back to a plain wait: there is no new request to answer, and replying again
  // would make no sense. The last answer ends serve(), which has no other way out here.
  s.env.ipc.answers = {
    {Zv::Msg_tag(-2, 2, 0, 0), Root_task, false, fault},            // open wait
    {Zv::Msg_tag(0, 0, 0, Zv::Msg_tag::Error), 0},                   // the reply fails
    {Zv::Msg_tag(-6, 1, 0, 0), Root_task, false,
     [](Zv::Utcb *u) { u->values[0] = 0; }},                         // open wait again
    {Zv::Msg_tag(), 0, true},
  };
  EXPECT_THROW(s.server.serve(), Fake_ipc::Stop);
  auto const &c = s.env.ipc.calls;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].selector, 0xfffff806u);
  EXPECT_EQ(c[0].timeouts, 0u);
  EXPECT_EQ(c[1].selector, 0xfffff80fu);
  // The reply carries a timeout of its own, whereas the plain wait above uses 0.
  EXPECT_EQ(c[1].timeouts, 0x04000000u);
  EXPECT_EQ(c[1].tag.raw(), 0x40u);
  EXPECT_EQ(c[2].selector, 0xfffff806u);
  EXPECT_EQ(c[3].selector, 0xfffff80fu);
  // The second request had the operation word 0, which lies below the prefix, so its error reply
  // is -38.
  EXPECT_EQ(c[3].tag.raw(), Zv::Msg_tag(-38, 0, 0, 0).raw());
}

TEST(Startup, BannerNamesMapsPriorityAndDump)
{
  Fake_ipc ipc;
  Host_pages seed(1);
  Page_pool pool;
  Node_slab slab(&pool);
  Mem_map ram(&slab, nullptr), iomem(&slab, nullptr);
  Log_iobackend log(&ipc);
  // Output goes through the fake IPC, so the text can be read back with ipc.log(). Both global
  // pointers are cleared after startup because log and ipc are locals.
  Zv::cout.iob = &log;
  set_fatal_ipc(&ipc);
  Kip_builder k({Zv::Kip::Mem_desc(0x40000000, 0x4fffffff, Zv::Kip::Mem_desc::Conventional)});

  tessel0_startup(&ipc, Memory_maps{&ram, &iomem}, &pool, seed.first(), k.addr());
  Zv::cout.iob = nullptr;
  set_fatal_ipc(nullptr);

  char head[64];
  std::snprintf(head, sizeof(head), "TESSEL0: Hello!\n  KIP @ %x\n", k.addr());
  // The 4KB is the single seed page, which has to be in the pool before the first range can be
  // stored.
  EXPECT_EQ(ipc.log(), std::string(head) +
            "  allocated 4KB for maintenance structures\n"
            "TESSEL0: Dump of all resource maps\n"
            "RAM:------------------------\n[0:RWX:40000000;4fffffff]\n"
            "IOMEM:----------------------\n[0:RW-:0;3fffffff]\n[0:RW-:50000000;ffffffff]\n");

  auto const names = ipc.calls_to(0xa003);
  ASSERT_EQ(names.size(), 3u);
  char const *const want[] = {"tessel0", "root factory", "tessel0"};
  uint32_t const caps[] = {0x1000, 0x2000, 0x3000};
  for (unsigned i = 0; i < 3; ++i)
    {
      Fake_ipc::Call const &c = names[i];
      // One word in front, then the text with its terminator rounded up to words: "tessel0" needs
      // 8 bytes, so 1 + 2 = 3, and "root factory" needs 13, so 1 + 4 = 5. The item with the
      // capability follows directly behind.
      unsigned const words = 1 + (std::strlen(want[i]) + 4) / 4;
      EXPECT_EQ(c.tag.raw(), Zv::Msg_tag(-23, words, 1, 0).raw());
      EXPECT_EQ(c.utcb.values[0], 0x100u);
      EXPECT_STREQ(reinterpret_cast<char const *>(&c.utcb.values[1]), want[i]);
      EXPECT_EQ(c.utcb.values[words], 8u);
      EXPECT_EQ(c.utcb.values[words + 1], caps[i] | 0x37);
    }

  auto const sched = ipc.calls_to(0x7003);
  ASSERT_EQ(sched.size(), 1u);
  EXPECT_EQ(sched[0].tag.raw(), Zv::Msg_tag(-14, 5, 1, 0).raw());
  // Five words of arguments and the two words of the typed item.
  std::vector<uint32_t> const w(sched[0].utcb.values, sched[0].utcb.values + 7);
  EXPECT_EQ(w, (std::vector<uint32_t>{1, 0xff000000, 1, 255, 0, 8, 0x3034}));
}

TEST(Startup, RefusedPriorityIsReported)
{
  Fake_ipc ipc;
  Host_pages seed(1);
  Page_pool pool;
  Node_slab slab(&pool);
  Mem_map ram(&slab, nullptr), iomem(&slab, nullptr);
  Captured_cout out;
  set_fatal_ipc(&ipc);
  Kip_builder k({});
  // The first three answers go to the naming calls, so the fourth is the one that refuses the
  // priority. Startup reports it and carries on.
  ipc.answers = {{}, {}, {}, {Zv::Msg_tag(-22, 0, 0, 0)}};
  tessel0_startup(&ipc, Memory_maps{&ram, &iomem}, &pool, seed.first(), k.addr());
  set_fatal_ipc(nullptr);
  EXPECT_NE(out.text().find("TESSEL0: could not set scheduling priority\n"), std::string::npos);
}

TEST(Debugger_object, NamesRefusedWithoutIpc)
{
  Fake_ipc ipc;
  EXPECT_EQ(set_object_name(&ipc, 0xfffff800, "x"), -22);
  // 240 characters need 1 + 61 words, and the item's two bring that to 64. With 230 the sum is 1 +
  // 58 + 2 = 61 and the call is made. The length is tested before any register is sent.
  EXPECT_EQ(set_object_name(&ipc, 0x1000, std::string(240, 'n').c_str()), -1002);
  EXPECT_TRUE(ipc.calls.empty());
  EXPECT_EQ(set_object_name(&ipc, 0x1000, std::string(230, 'n').c_str()), 0);
  ASSERT_EQ(ipc.calls.size(), 1u);
  EXPECT_EQ(ipc.calls[0].tag.words() + 2u, 61u);
}

}
