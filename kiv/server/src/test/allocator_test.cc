// The allocator service against the fake kernel: argument parsing, the
// factory protocol's answers, quota charges and deletion behind an
// allocator.

#include <string.h>

#include <string>
#include <vector>

#include <zv/error_codes.h>
#include <zv/factory_args.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "allocator.h"
#include "dataspace_anon.h"
#include "dataspace_noncont.h"
#include "dma_space.h"
#include "factory_args.h"
#include "log.h"
#include "name_space.h"
#include "object_pool.h"
#include "runtime_error.h"
#include "sched_proxy.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;
namespace Arg = Zv::Factory_arg;

// A factory request: MR0 and its typed arguments.
struct Request
{
  // Word 0 is the kind of object. Each argument then adds a header and its value words, so the
  // vector's size is the word count for the message tag.
  std::vector<uint32_t> w;

  explicit Request(long kind) { w.push_back(uint32_t(kind)); }
  Request &integer(uint32_t v)
  {
    w.insert(w.end(), {Arg::header(Arg::Uint, 4), v});
    return *this;
  }
  Request &string(char const *s, unsigned len)
  {
    w.push_back(Arg::header(Arg::String, len));
    size_t const at = w.size();
    // Rounds up to whole words and fills the padding with zeros: "hello" with its terminator is 6
    // bytes, so it takes two words, while the header still says 6.
    w.resize(at + (len + 3) / 4);
    memcpy(&w[at], s, len);
    return *this;
  }
  // The terminator counts in the length here. The two-argument form can leave it out, which the
  // log test uses to send a string of length 0.
  Request &string(char const *s) { return string(s, unsigned(strlen(s)) + 1); }
  // Appends a bare word without a header, so that a test can build an argument that promises more
  // than the message holds.
  Request &raw(uint32_t v)
  {
    w.push_back(v);
    return *this;
  }
};

// The fake kernel: answers everything with 0, the gate factory with a
// chosen label.
struct Kernel : Unit::Fake_kernel
{
  // The label answered to a gate creation. It is read at the time of the call, so a test can
  // switch between failure and success while the same handler stays installed.
  long gate_answer = 0;

  Kernel()
  {
    Kiv::Object_pool::instance();
    // The handler captures this object, so the Kernel must live as long as calls are made through
    // it. Tests therefore keep it as their first local, which is destroyed last.
    Fake::handler = [this](Fake::Call const &c, Zv::Utcb *) {
      if (c.tag.label() == ZV_PROTO_FACTORY && c.mr[0] == 0)
        return Msg_tag(gate_answer, 0, 0, 0);
      return Msg_tag();
    };
  }
};

// Plays the part of an incoming request: the words go into the fake UTCB, and the label is the
// allocator's address with the rights in its low bits. A thrown Runtime_error is turned into a
// reply label, so the tests compare one error code whether the allocator returned or threw it.
Msg_tag call(Kiv::Allocator *a, Request const &r, uint32_t rights = ZV_CAP_FPAGE_W | ZV_CAP_FPAGE_S,
             long proto = ZV_PROTO_FACTORY, unsigned items = 0)
{
  Zv::Utcb &u = Fake::utcb;
  memcpy(u.values, r.w.data(), r.w.size() * 4);
  try
    {
      return a->dispatch(Msg_tag(proto, unsigned(r.w.size()), items, 0),
                         uint32_t(reinterpret_cast<uintptr_t>(a)) | rights, &u);
    }
  catch (Zv::Runtime_error const &e)
    {
      return Msg_tag(e.err_no(), 0, 0, 0);
    }
}

long create(Kiv::Allocator *a, Request const &r) { return call(a, r).label(); }

// The root allocator outlives a single test, so tests delete what they make from it. A leftover
// would show up in next_item() and in the used count, which later tests expect to be empty and 0.
Kiv::Allocator *root() { return &Kiv::Allocator::root_allocator(); }

// An allocator made by the root allocator.
Kiv::Allocator *make_allocator(uint32_t limit)
{
  // A new object is linked directly behind its allocator, so next_item() finds the one just made.
  // The cast gives null if something else stands there.
  EXPECT_EQ(create(root(), Request(ZV_PROTO_FACTORY).integer(limit)), 0);
  return dynamic_cast<Kiv::Allocator *>(root()->next_item());
}

TEST(FactoryArgs, Parsing)
{
  // Parsing starts at word 1, because word 0 is the kind. The upper half of a header is the byte
  // count and the low bits are the type: 0x40001 is an integer of 4 bytes, and 0x80004 is followed
  // by two value words. An end header stops the parse without an error, so the integer 7 behind it
  // is not counted.
  struct { std::vector<uint32_t> w; long result; unsigned count; } const cases[] = {
    {{0}, 0, 0},
    {{0, 0x40001, 5}, 0, 1},
    {{0, 0x40001, 5, 0x80004, 1, 2}, 0, 2},
    {{0, 0x40001, 5, 0x8000, 0x40001, 7}, 0, 1},   // an end header, bit 15 set
    {{0, 0x40001, 5, 0, 0x40001, 7}, 0, 1},
    {{0, 0x40001}, -ZV_EMSGTOOSHORT, 0},           // the value is missing
    {{0, 0x50002, 1}, -ZV_EMSGTOOSHORT, 0},        // 5 bytes need 2 words
    {{0, 0x00001}, 0, 1},                          // an integer without value
  };
  for (auto const &c : cases)
    {
      Zv::Utcb u{};
      memcpy(u.values, c.w.data(), c.w.size() * 4);
      Kiv::Factory_args a;
      EXPECT_EQ(a.parse(&u, unsigned(c.w.size())), c.result) << c.w.size();
      // The count is compared after a successful parse; the 0 in the failing rows is a filler.
      if (!c.result)
        {
          EXPECT_EQ(a.count(), c.count) << c.w.size();
        }
    }

  // Types and values: 0x81 is an integer too, shorter values are cut.
  Zv::Utcb u{};
  // Four arguments: a full integer; one byte of 0x1234, which reads as 0x34; the three bytes 0x61,
  // 0x62, 0x63 of "abc", ended by the zero top byte of their word; and type 5, which is no
  // integer. Index 4 is therefore the first absent one.
  uint32_t const w[] = {0, 0x40081, 0xfffffffe, 0x10001, 0x1234, 0x30002, 0x636261, 0x40005, 9};
  memcpy(u.values, w, sizeof(w));
  Kiv::Factory_args a;
  ASSERT_EQ(a.parse(&u, 9), 0);
  EXPECT_TRUE(a.is_integer(0));
  EXPECT_EQ(a.integer(0, 1), 0xfffffffeU);
  EXPECT_EQ(a.integer(1, 1), 0x34U);
  EXPECT_TRUE(a.is_string(2));
  EXPECT_STREQ(a.at(2)->string(), "abc");
  EXPECT_EQ(a.integer(2, 77), 77U) << "a string is no integer: the default";
  EXPECT_FALSE(a.is_integer(3));
  EXPECT_EQ(a.integer(4, 3), 3U) << "absent: the default";
}

TEST(Allocator, ErrorTable)
{
  Kernel k;
  Kiv::Allocator *a = make_allocator(0x100000);
  // The limit of this allocator is 0x100000, so 0x100001 is one byte too much. Granularity 2^31
  // passes the argument check and fails for want of memory, while 2^32 is refused as an argument.
  // In the last row the header promises 8 bytes and one word follows.
  struct { char const *what; Request r; long result; } const cases[] = {
    {"dataspace without size", Request(ZV_PROTO_DATASPACE), -ZV_EINVAL},
    {"dataspace size string", Request(ZV_PROTO_DATASPACE).string("1"), -ZV_EINVAL},
    {"dataspace size 0", Request(ZV_PROTO_DATASPACE).integer(0), -ZV_ERANGE},
    {"contiguous size 0", Request(ZV_PROTO_DATASPACE).integer(0).integer(1), -ZV_ERANGE},
    {"page by page, negative size", Request(ZV_PROTO_DATASPACE).integer(-8192), -ZV_ERANGE},
    {"granularity 2^32", Request(ZV_PROTO_DATASPACE).integer(4096).integer(1).integer(32), -ZV_EINVAL},
    {"granularity 2^255", Request(ZV_PROTO_DATASPACE).integer(4096).integer(1).integer(255), -ZV_EINVAL},
    {"granularity 2^31", Request(ZV_PROTO_DATASPACE).integer(4096).integer(1).integer(31), -ZV_ENOMEM},
    {"past the quota", Request(ZV_PROTO_DATASPACE).integer(0x100001).integer(1), -ZV_ENOMEM},
    {"log without tag", Request(ZV_PROTO_LOG), -ZV_EINVAL},
    {"log tag integer", Request(ZV_PROTO_LOG).integer(1), -ZV_EINVAL},
    {"allocator without limit", Request(ZV_PROTO_FACTORY), -ZV_EINVAL},
    {"allocator limit 0", Request(ZV_PROTO_FACTORY).integer(0), -ZV_EINVAL},
    {"allocator limit negative", Request(ZV_PROTO_FACTORY).integer(-4096), -ZV_EINVAL},
    {"allocator past the quota", Request(ZV_PROTO_FACTORY).integer(0x100001), -ZV_ENOMEM},
    {"scheduler proxy of a sub-allocator", Request(ZV_PROTO_SCHEDULER).integer(10).integer(1),
     -ZV_ENODEV},
    {"parent", Request(ZV_PROTO_PARENT), -ZV_ENODEV},
    {"goos", Request(ZV_PROTO_GOOS), -ZV_ENODEV},
    {"mem alloc", Request(ZV_PROTO_MEM_ALLOC), -ZV_ENODEV},
    {"event", Request(ZV_PROTO_EVENT), -ZV_ENODEV},
    {"inherit", Request(ZV_PROTO_INHERIT), -ZV_ENODEV},
    {"unknown", Request(0x1234), -ZV_ENODEV},
    {"argument past the end", Request(ZV_PROTO_DATASPACE).raw(0x80001).raw(1), -ZV_EMSGTOOSHORT},
  };
  // Taken before the loop so that a charge made and not given back by a failing creation shows up
  // as a difference.
  uint32_t const used = a->quota().used();
  for (auto const &c : cases)
    {
      EXPECT_EQ(create(a, c.r), c.result) << c.what;
      EXPECT_EQ(a->next_item(), nullptr) << c.what << ": a failed creation leaves nothing";
      EXPECT_EQ(a->quota().used(), used) << c.what;
    }

  // The S right is looked at before the message.
  EXPECT_EQ(call(a, Request(ZV_PROTO_NAMESPACE), ZV_CAP_FPAGE_W).label(), -ZV_EPERM);
  Zv::Utcb &u = Fake::utcb;
  uint32_t const label = uint32_t(reinterpret_cast<uintptr_t>(a));
  // An empty message without the S right answers -ZV_EPERM, and the same message with both rights
  // is too short: this pair shows the order of the two checks.
  EXPECT_EQ(a->dispatch(Msg_tag(ZV_PROTO_FACTORY, 0, 0, 0), label | 1, &u).label(), -ZV_EPERM);
  EXPECT_EQ(a->dispatch(Msg_tag(ZV_PROTO_FACTORY, 0, 0, 0), label | 3, &u).label(), -ZV_EMSGTOOSHORT);
  // An item takes two words after the plain ones, so this tag claims 64 words in all, which is
  // refused like a message that is too short.
  EXPECT_EQ(a->dispatch(Msg_tag(ZV_PROTO_FACTORY, 62, 1, 0), label | 3, &u).label(), -ZV_EMSGTOOSHORT);
  EXPECT_EQ(a->dispatch(Msg_tag(ZV_PROTO_DEBUG, 0, 0, 0), label | 3, &u).label(), -ZV_EMSGTOOSHORT);
  EXPECT_EQ(a->dispatch(Msg_tag(0x4711, 1, 0, 0), label | 3, &u).label(), -ZV_EBADPROTO);
  delete a;
}

TEST(Allocator, MetaProtocol)
{
  Kernel k;
  Kiv::Allocator *a = make_allocator(0x10000);
  Zv::Utcb &u = Fake::utcb;
  // The label carries no rights: the meta protocol answers without them.
  uint32_t const label = uint32_t(reinterpret_cast<uintptr_t>(a));
  // Operation 1 with argument 0 asks for the interface: its protocol number comes back in word 0
  // and its name from word 2 on.
  u.values[0] = 1;
  u.values[1] = 0;
  ASSERT_EQ(a->dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), label, &u).label(), 0);
  EXPECT_EQ(int32_t(u.values[0]), -19);
  EXPECT_STREQ(reinterpret_cast<char const *>(&u.values[2]), "N4Orvu11Debug_obj_tIN2Zv7FactoryEEE");
  // Operation 2 asks whether a protocol is supported, and the reply label is the answer: 1 for the
  // factory and debug protocols, 0 for protocol 0 and for dataspaces.
  for (long p : {-19L, long(ZV_PROTO_FACTORY), long(ZV_PROTO_DEBUG), 0L, long(ZV_PROTO_DATASPACE)})
    {
      u.values[0] = 2;
      u.values[1] = uint32_t(p);
      EXPECT_EQ(a->dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), label, &u).label(),
                p == 0 || p == ZV_PROTO_DATASPACE ? 0 : 1) << p;
    }
  delete a;
}

TEST(Allocator, CreationsAnswerTheirCapability)
{
  Kernel k;
  Kiv::Allocator *a = make_allocator(0x100000);
  struct { char const *what; Request r; bool (*is)(Kiv::Server_object *); } const cases[] = {
    {"page by page", Request(ZV_PROTO_DATASPACE).integer(8192),
     [](Kiv::Server_object *o) { return !!dynamic_cast<Kiv::Dataspace_noncont *>(o); }},
    {"contiguous", Request(ZV_PROTO_DATASPACE).integer(8192).integer(1),
     [](Kiv::Server_object *o) { return !!dynamic_cast<Kiv::Dataspace_anon *>(o); }},
    {"name space", Request(ZV_PROTO_NAMESPACE),
     [](Kiv::Server_object *o) { return !!dynamic_cast<Kiv::Name_space *>(o); }},
    {"log", Request(ZV_PROTO_LOG).string("hello"),
     [](Kiv::Server_object *o) { return !!dynamic_cast<Kiv::LLog *>(o); }},
    {"allocator", Request(ZV_PROTO_FACTORY).integer(0x2000),
     [](Kiv::Server_object *o) { return !!dynamic_cast<Kiv::Allocator *>(o); }},
    {"dma space", Request(ZV_PROTO_DMA_SPACE_USER),
     [](Kiv::Server_object *o) { return !!dynamic_cast<Kiv::Dma_space *>(o); }},
  };
  for (auto const &c : cases)
    {
      // Cleared for each case so that the call count and the last call below belong to this
      // creation alone.
      Fake::calls.clear();
      Msg_tag const t = call(a, c.r);
      ASSERT_EQ(t.label(), 0) << c.what;
      EXPECT_EQ(t.items(), 1U) << c.what;
      EXPECT_EQ(t.words(), 0U) << c.what;
      Kiv::Server_object *o = a->next_item();
      ASSERT_TRUE(o && c.is(o)) << c.what << ": the object stands behind its allocator";
      EXPECT_EQ(Kiv::Malloc_container::owner_of(o), &a->container()) << c.what;
      uint32_t const sel = o->obj_cap() & ~0xfffU;
      EXPECT_EQ(Fake::utcb.values[0], 8U) << c.what;
      EXPECT_EQ(Fake::utcb.values[1], sel | 0x3f) << c.what << ": all four rights";
      // The gate made for it, then its own count lowered.
      ASSERT_GE(Fake::calls.size(), 2U);
      // Lowering the count has to come last. After it the server's own capability no longer keeps
      // the gate alive, so the object can go when its clients have dropped theirs.
      Fake::Call const &dec = Fake::calls.back();
      EXPECT_EQ(dec.sel & ~0xfffU, sel) << c.what;
      EXPECT_EQ(dec.tag.label(), ZV_PROTO_KOBJECT) << c.what;
      EXPECT_EQ(dec.mr, (std::vector<uint32_t>{0, 1})) << c.what;
    }
  delete a;
}

// The root allocator makes scheduler proxies within its priority limit.
TEST(Allocator, SchedulerProxies)
{
  Kernel k;
  // The range is checked before the two values are compared: base 300001 with limit 20 breaks both
  // rules and answers -ZV_ERANGE. 300000 itself is allowed, as the first creation below shows.
  struct { char const *what; Request r; long result; } const cases[] = {
    {"no limit", Request(ZV_PROTO_SCHEDULER), -ZV_EINVAL},
    {"no base", Request(ZV_PROTO_SCHEDULER).integer(20), -ZV_EINVAL},
    {"base a string", Request(ZV_PROTO_SCHEDULER).integer(20).string("1"), -ZV_EINVAL},
    {"limit above 300000", Request(ZV_PROTO_SCHEDULER).integer(300001).integer(1), -ZV_ERANGE},
    {"base above 300000", Request(ZV_PROTO_SCHEDULER).integer(20).integer(300001), -ZV_ERANGE},
    {"limit at the base", Request(ZV_PROTO_SCHEDULER).integer(10).integer(10), -ZV_EINVAL},
    {"limit below the base", Request(ZV_PROTO_SCHEDULER).integer(9).integer(10), -ZV_EINVAL},
  };
  for (auto const &c : cases)
    {
      EXPECT_EQ(create(root(), c.r), c.result) << c.what;
      EXPECT_EQ(root()->next_item(), nullptr) << c.what;
    }

  // CPUs 0-3 online.
  Fake::handler = [](Fake::Call const &c, Zv::Utcb *u) {
    if (c.tag.label() == ZV_PROTO_SCHEDULER)
      {
        u->values[0] = 0xf;
        u->values[1] = 4;
        u->values[2] = 2;
        return Msg_tag(0, 3, 0, 0);
      }
    return Msg_tag();
  };
  ASSERT_EQ(create(root(), Request(ZV_PROTO_SCHEDULER).integer(300000).integer(10).integer(6)), 0);
  auto *p = dynamic_cast<Kiv::Sched_proxy *>(root()->next_item());
  ASSERT_TRUE(p);
  // The base is added to the client's priority: 5 + 10 = 15, below the limit of 300000. CPU map 6
  // means CPUs 1 and 2, both online, so it stays as it is.
  EXPECT_EQ(p->forwarded(Kiv::Sched_params::everywhere(5)).prio, 15U);
  EXPECT_EQ(p->effective(), Kiv::Cpu_set::of_map(6));
  delete p;
  // Without a CPU set every CPU is allowed.
  ASSERT_EQ(create(root(), Request(ZV_PROTO_SCHEDULER).integer(20).integer(10)), 0);
  p = dynamic_cast<Kiv::Sched_proxy *>(root()->next_item());
  ASSERT_TRUE(p);
  // 15 + 10 = 25 is above the limit and is cut to 20.
  EXPECT_EQ(p->forwarded(Kiv::Sched_params::everywhere(15)).prio, 20U);
  EXPECT_EQ(p->effective(), Kiv::Cpu_set::of_map(0xf));
  delete p;
  EXPECT_EQ(root()->quota().used(), 0U);
}

TEST(Allocator, LogTagAndColour)
{
  Kernel k;
  Kiv::Allocator *a = make_allocator(0x10000);
  // The tag is padded or cut to 8 characters. Without a colour argument the line gets 37, a small
  // letter gives the plain colour and a capital the bright one. An empty colour string leaves just
  // a leading reset, and the integer 0x104 gives 34.
  struct { Request r; char const *line; } const cases[] = {
    {Request(ZV_PROTO_LOG).string("app"), "\e[37mapp     | x\e[0m\n"},
    {Request(ZV_PROTO_LOG).string("app").string("r"), "\e[31mapp     | x\e[0m\n"},
    {Request(ZV_PROTO_LOG).string("app").string("G"), "\e[01;32mapp     | x\e[0m\n"},
    {Request(ZV_PROTO_LOG).string("app").string("", 0), "\e[0mapp     | x\n"},
    {Request(ZV_PROTO_LOG).string("app").integer(0x104), "\e[34mapp     | x\e[0m\n"},
    {Request(ZV_PROTO_LOG).string("averyveryverylongtagofmorethan32bytes"),
     "\e[37maveryver| x\e[0m\n"},
  };
  for (auto const &c : cases)
    {
      ASSERT_EQ(create(a, c.r), 0);
      auto *l = dynamic_cast<Kiv::LLog *>(a->next_item());
      ASSERT_TRUE(l);
      EXPECT_EQ(Unit::output_of([&] { l->write("x\n", 2); }), c.line);
      delete l;
    }
  delete a;
}

// A gate the kernel does not make is the answer: the client would
// otherwise hold a capability to nothing.
TEST(Allocator, GateFailureIsTheAnswer)
{
  Kernel k;
  Kiv::Allocator *a = make_allocator(0x10000);
  // The gate is made after the dataspace object exists, so this failure has to undo the object,
  // its place behind the allocator and its charge.
  k.gate_answer = -ZV_ENOMEM;
  EXPECT_EQ(create(a, Request(ZV_PROTO_DATASPACE).integer(8192)), -ZV_ENOMEM);
  EXPECT_EQ(a->next_item(), nullptr);
  EXPECT_EQ(a->quota().used(), 0U);
  k.gate_answer = 0;
  // Allocating and freeing at once shows which slot the next creation will take.
  uint32_t const slot = Kiv::Cap_slot_alloc::instance().alloc();
  Kiv::Cap_slot_alloc::instance().free(slot);
  EXPECT_EQ(create(a, Request(ZV_PROTO_NAMESPACE)), 0);
  EXPECT_EQ(a->next_item()->obj_cap() & ~0xfffU, slot) << "the failed creation's slot is free";
  delete a;
}

// The used count covers the container pages, the dataspaces' memory and
// the sub-allocators' limits.
TEST(Allocator, QuotaCoversEverything)
{
  Kernel k;
  // Room for exactly two pages: one for the container that holds the objects and one for a
  // dataspace's memory. After the first creation not even one more byte fits.
  Kiv::Allocator *a = make_allocator(8192);
  ASSERT_EQ(create(a, Request(ZV_PROTO_DATASPACE).integer(4096).integer(1)), 0);
  EXPECT_EQ(a->quota().used(), 8192U) << "the object's page and the memory";
  EXPECT_EQ(create(a, Request(ZV_PROTO_DATASPACE).integer(1).integer(1)), -ZV_ENOMEM);
  // Succeeds with a full quota because the new object fits into the container page already paid
  // for, and page-by-page memory is charged when it is touched.
  EXPECT_EQ(create(a, Request(ZV_PROTO_DATASPACE).integer(4096)), 0) << "no memory yet";
  auto *ds = dynamic_cast<Kiv::Dataspace *>(a->next_item());
  ASSERT_TRUE(ds);
  EXPECT_THROW(ds->map_info(0, 4), Zv::Out_of_memory) << "its first touch";
  EXPECT_EQ(a->quota().used(), 8192U);
  delete ds;
  // The container page comes back with the last object in it, which brings the count to 0.
  delete a->next_item();
  EXPECT_EQ(a->quota().used(), 0U);
  delete a;

  EXPECT_EQ(root()->quota().used(), 0U);
  ASSERT_EQ(create(root(), Request(ZV_PROTO_FACTORY).integer(0x10000)), 0);
  // A sub-allocator's whole limit is charged to its parent at once, used or not, plus the page
  // that holds the allocator object.
  EXPECT_EQ(root()->quota().used(), 0x10000U + 4096);
  delete root()->next_item();
  EXPECT_EQ(root()->quota().used(), 0U) << "the limit and the page come back";
}

TEST(Allocator, DeletionTakesEverythingBehindIt)
{
  Kernel k;
  // Warnings must be switched on, or the search for "WARNING" in the output below could not find
  // one.
  Kiv::debug_mask = Kiv::Dbg::Warn;
  Kiv::Allocator *root = ::root();
  // Made first, so that it ends up behind everything a will own and marks where the deletion must
  // stop.
  ASSERT_EQ(create(root, Request(ZV_PROTO_NAMESPACE)), 0);
  Kiv::Server_object *root_ns = root->next_item();
  ASSERT_EQ(create(root, Request(ZV_PROTO_FACTORY).integer(0x40000)), 0);
  auto *a = dynamic_cast<Kiv::Allocator *>(root->next_item());
  ASSERT_TRUE(a);
  ASSERT_EQ(create(a, Request(ZV_PROTO_DATASPACE).integer(0x3000)), 0);
  auto *ds = dynamic_cast<Kiv::Dataspace *>(a->next_item());
  ASSERT_TRUE(ds);
  // Touches a page so that the dataspace holds memory that the deletion has to release.
  ds->map_info(0x1000, 6);
  ASSERT_EQ(create(a, Request(ZV_PROTO_FACTORY).integer(0x10000)), 0);
  auto *b = dynamic_cast<Kiv::Allocator *>(a->next_item());
  ASSERT_EQ(create(b, Request(ZV_PROTO_DATASPACE).integer(0x2000).integer(1)), 0);
  ASSERT_EQ(create(b, Request(ZV_PROTO_LOG).string("b")), 0);
  ASSERT_EQ(create(a, Request(ZV_PROTO_NAMESPACE)), 0);
  EXPECT_GT(a->quota().used(), 0x10000U);

  // root, a, a's name space, b, b's log, b's dataspace, a's dataspace,
  // root's name space
  std::vector<Kiv::Server_object *> order;
  // Newer objects stand closer to their allocator, so all that a and b own forms one unbroken run
  // between root and root's name space. The deletion of a relies on that run.
  for (Kiv::Server_object *o = root; o; o = o->next_item())
    order.push_back(o);
  ASSERT_EQ(order.size(), 8U);
  EXPECT_EQ(order[3], b);
  EXPECT_EQ(order[6], ds);
  EXPECT_EQ(order[7], root_ns);

  size_t const free_before = Kiv::Page_alloc::instance().avail();
  std::string const out = Unit::output_of([&] { delete a; });
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_EQ(root->next_item(), root_ns) << "another allocator's object stops the deletion";
  EXPECT_EQ(root_ns->next_item(), nullptr);
  EXPECT_GT(Kiv::Page_alloc::instance().avail(), free_before);
  delete root_ns;
  EXPECT_EQ(root->quota().used(), 0U);
}

TEST(Allocator, DebugDump)
{
  Kernel k;
  Kiv::debug_mask = Kiv::Dbg::Info;
  std::string out = Unit::output_of([&] { root()->debug_dump(); });
  // rfind() with position 0 matches at the start of the output or not at all, so this tests a
  // prefix.
  EXPECT_EQ(out.rfind("KIV[mem_alloc]: quota: no limit, used: 0 bytes (0 MB)\n", 0), 0U) << out;

  Kiv::Allocator *a = make_allocator(0x300000);
  ASSERT_EQ(create(a, Request(ZV_PROTO_DATASPACE).integer(0x100000).integer(1)), 0);
  Fake::utcb.values[0] = 0;
  out = Unit::output_of([&] {
    EXPECT_EQ(a->dispatch(Msg_tag(ZV_PROTO_DEBUG, 1, 0, 0), 0, &Fake::utcb).label(), 0);
  });
  // Used is 0x100000 of memory plus one container page of 4096, 1052672 in all. The 2093056 bytes
  // left are just short of 2 MB and print as 1, because megabytes are rounded down.
  EXPECT_EQ(out.rfind("KIV[mem_alloc]: quota: limit: 3145728 bytes (3 MB), used: 1052672 bytes (1 MB), "
                      "avail: 2093056 bytes (1 MB)\n"
                      "KIV[mem_alloc]: global: avail: ", 0), 0U) << out;
  EXPECT_NE(out.find("KIV[mem_alloc]: global physical free list:\n"), std::string::npos) << out;
  delete a;
}

}
