/*
 * Runs maps, grants, unmaps and insertions on real capability tables and then checks what is left:
 * slots, the object's count and list, deleted objects and charged quota. The map and unmap
 * scenarios are rows of map_cases, each run by Cap_map on a fresh pair of tasks. Separate tests
 * cover window arithmetic, an exhausted quota, the statuses of insert, look-ups and the debug
 * records of table pages. The map and unmap helpers go through reaping, which supplies the list
 * for objects that lose their last capability.
 */
#include "obj_space.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cap_page_dbg.h"
#include "map_util.h"
#include "task_env.h"

namespace {

using Task_env::Obj;
using V = std::vector<std::string>;

enum : Unsigned8 { All = 0xf8, D = Cap_entry::D, C = Cap_entry::Counted };
// obj_map inverts the No_ref bit into the counted flag, so a map with no control bits makes a
// counted capability and No_ref makes an uncounted one.
enum : Mword { Grant = ZV_MAP_ITEM_GRANT, No_ref = ZV_FPAGE_C_NO_REF_CNT };

// Two tasks A and B; X in A's slot 1 and Y in B's slot 2 with every
// right, each its object's only capability.
struct Cap_test : Task_env::Test
{
  Task_env::Quota quota{1 << 20};
  Task *a = nullptr, *b = nullptr;
  Obj *x = nullptr, *y = nullptr;

  void SetUp() override
  {
    Task_env::Test::SetUp();
    a = new_task(&quota);
    b = new_task(&quota);
    x = new Obj("X");
    y = new Obj("Y");
    ASSERT_TRUE(give(x, a, 1));
    ASSERT_TRUE(give(y, b, 2));
  }

  Task *task(char n) { return n == 'A' ? a : b; }

  // The map item of a task map: the slot r and control bits in the send
  // base, the whole space as receive window.
  Mword map(Task *from, Mword s, Task *to, Mword r, unsigned rights, Mword ctl = 0,
            unsigned order = 0)
  {
    return reaping([&](Reap_list *rl) {
      // With the whole space as window, the offset alone picks the target: slot 5 travels as
      // 0x5000 and is shifted back to 5. For larger orders it is rounded down to a multiple of the
      // send size.
      return Map_util::obj_map(from->obj_space(), Zv_fpage::obj(s, order, rights), to->obj_space(),
                               Zv_fpage::all(), r << 12 | ctl | ZV_ITEM_MAP, rl);
    });
  }

  void unmap(Task *t, Mword s, unsigned rights, Mword mask, unsigned order = 0)
  {
    reaping([&](Reap_list *rl) {
      return Map_util::obj_unmap(t->obj_space(), Zv_fpage::obj(s, order, rights), mask, rl);
    });
  }
};

// What a slot holds at the end: '-' empty, 'X', 'Y', or 'x' for X's
// plain face; the W/S bits of the word and the flags byte.
struct Slot
{
  char task;
  Mword index;
  char obj;
  // Rows for empty slots leave this and flags out; neither is compared for them.
  Mword ws = 0;
  Unsigned8 flags = 0;
};

struct Map_case
{
  char const *name;
  std::function<Mword(Cap_test &)> act;   // the result of the last map
  Mword result;
  std::vector<Slot> slots;
  Smword count_x;                          // -1: X is deleted
  V deleted;
};

Mword const Self = Map_util::Unmap_self, Del = Map_util::Unmap_delete;

Map_case const map_cases[] = {
  {"MapMasksRightsAndCounts",
   [](Cap_test &t) { return t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RW); },
   0, {{'B', 5, 'X', 1, C}, {'A', 1, 'X', 3, All}}, 2, {}},
  {"MapWithDeleteRightPassesIt",
   [](Cap_test &t) { return t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RWSD, 0xe0); },
   0, {{'B', 5, 'X', 3, All}}, 2, {}},
  {"UncountedCapabilityGoesWithTheLastCountedOne",
   [](Cap_test &t) {
     // The new entry joins X's list but not its count, which stays at 1 with two capabilities in
     // existence.
     Mword r = t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RWS, No_ref);
     EXPECT_EQ(Cap_test::count(t.x), 1);
     // No delete bit is needed here: removing the last counted capability clears the whole list,
     // B's uncounted slot included.
     t.unmap(t.a, 1, ZV_CAP_FPAGE_R, Self);
     return r;
   },
   0, {{'A', 1, '-'}, {'B', 5, '-'}}, -1, {"X"}},
  {"MapOntoADeleteCapabilityDeletesItsObjectEverywhere",
   [](Cap_test &t) {
     t.map(t.b, 2, t.a, 3, ZV_CAP_FPAGE_RWS);      // a second counted one of Y
     // Overwriting honours the D right of the old capability without an unmap mask, so Y's second
     // capability in A's slot 3 goes as well.
     return t.map(t.a, 1, t.b, 2, ZV_CAP_FPAGE_RWS);
   },
   0, {{'B', 2, 'X', 3, C}, {'A', 3, '-'}}, 2, {"Y"}},
  {"MapOverTheLastCountedCapabilityDeletesItsObject",
   [](Cap_test &t) {
     t.map(t.b, 2, t.a, 3, ZV_CAP_FPAGE_RWS);      // Y counted, without D
     // Without the delete bit only this slot is emptied, which leaves A's slot 3 as Y's last
     // counted capability.
     t.unmap(t.b, 2, ZV_CAP_FPAGE_R, Self);
     EXPECT_EQ(Cap_test::count(t.y), 1);
     return t.map(t.a, 1, t.a, 3, ZV_CAP_FPAGE_RWS);
   },
   0, {{'A', 3, 'X', 3, C}, {'B', 2, '-'}}, 2, {"Y"}},
  {"MapOverACapabilityOfTheSameObjectReplacesIt",
   [](Cap_test &t) {
     t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RW);
     // The old entry is removed before the new one is inserted, so the rights are replaced and not
     // merged: W and then S leaves 2, not 3.
     return t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RS);
   },
   0, {{'B', 5, 'X', 2, C}}, 2, {}},
  {"MapOntoItsOwnSlotRemovesIt",
   [](Cap_test &t) { return t.map(t.a, 1, t.a, 1, ZV_CAP_FPAGE_RWS); },
   0, {{'A', 1, '-'}}, -1, {"X"}},
  {"GrantMovesTheCapability",
   [](Cap_test &t) { return t.map(t.a, 1, t.b, 7, ZV_CAP_FPAGE_RWSD, 0xe0 | Grant); },
   0, {{'A', 1, '-'}, {'B', 7, 'X', 3, All}}, 1, {}},
  {"UncountedGrantOfTheLastCountedCapabilityDeletes",
   [](Cap_test &t) { return t.map(t.a, 1, t.b, 7, ZV_CAP_FPAGE_RWS, No_ref | Grant); },
   0, {{'A', 1, '-'}, {'B', 7, '-'}}, -1, {"X"}},
  {"WithoutObjectRightTheReducedFaceIsMapped",
   [](Cap_test &t) {
     // Control bits 0xc0 become 0xd0 once the counted bit is inverted. X's slot has 0xf0, so
     // object right 0x20 is missing and the reduced face is chosen.
     t.x->has_face = true;
     return t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RWS, 0xc0);
   },
   0, {{'B', 5, 'x', 3, 0xc0 | C}}, 2, {}},
  {"WithoutRNothingIsMapped",
   [](Cap_test &t) {
     testing::internal::CaptureStdout();
     // The first map lacks R, and the second reads an empty slot in a table page that exists; both
     // leave the target untouched.
     Mword r = t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_W) | t.map(t.a, 9, t.b, 5, ZV_CAP_FPAGE_RWS);
     EXPECT_THAT(testing::internal::GetCapturedStdout(),
                 testing::StartsWith("\n\e[31mKERNEL\e[m: Warning: nothing mapped: (Obj_space) from ["));
     return r;
   },
   Map_util::Nothing_mapped, {{'B', 5, '-'}}, 1, {}},
  {"HighestSlotIsUsableTheNextIsNot",
   [](Cap_test &t) {
     // 0x3ffff is the last entry of the last page: directory slot 0x3ff, entry 0xff.
     EXPECT_EQ(t.map(t.a, 1, t.b, 0x3ffff, ZV_CAP_FPAGE_RWS), 0u);
     testing::internal::CaptureStdout();
     Mword r = t.map(t.a, 1, t.b, 0x40000, ZV_CAP_FPAGE_RWS);
     testing::internal::GetCapturedStdout();
     // The index check fails before the null reap list could be used.
     EXPECT_FALSE(map_obj_initially(t.x, t.b->obj_space(), t.b, 0x40000, nullptr));
     return r;
   },
   Map_util::Nothing_mapped, {{'B', 0x3ffff, 'X', 3, C}}, 2, {}},
  {"UnmapWithoutSelfChangesNothing",
   [](Cap_test &t) { t.unmap(t.a, 1, ZV_CAP_FPAGE_RWSD, Del); return Mword(0); },
   0, {{'A', 1, 'X', 3, All}}, 1, {}},
  {"UnmapWithoutRTakesRightsAway",
   [](Cap_test &t) { t.unmap(t.a, 1, ZV_CAP_FPAGE_W | ZV_CAP_FPAGE_D, Self); return Mword(0); },
   0, {{'A', 1, 'X', 2, All & ~D}}, 1, {}},
  {"UnmapOfADeleteCapabilityWithDeleteBitClearsAll",
   [](Cap_test &t) {
     t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RWS);
     // D together with the delete bit clears the list although the count is 2.
     t.unmap(t.a, 1, ZV_CAP_FPAGE_R, Self | Del);
     return Mword(0);
   },
   0, {{'A', 1, '-'}, {'B', 5, '-'}}, -1, {"X"}},
  {"UnmapOfADeleteCapabilityWithoutDeleteBitTakesOnlyItsOwn",
   [](Cap_test &t) {
     t.map(t.a, 1, t.b, 5, ZV_CAP_FPAGE_RWS);
     // The same steps without the delete bit take one entry off the list and lower the count from
     // 2 to 1.
     t.unmap(t.a, 1, ZV_CAP_FPAGE_R, Self);
     return Mword(0);
   },
   0, {{'A', 1, '-'}, {'B', 5, 'X', 3, C}}, 1, {}},
  {"MissingTablePagesAreSkipped",
   [](Cap_test &t) {
     EXPECT_TRUE(Cap_test::give(t.x, t.a, 0x303));             // the page of 0x200 is missing
     // Order 9 sends 0x200 to 0x3ff. The missing page is skipped as 256 slots on both sides, so
     // 0x303, which is 0x103 into the window, must land at 0x1103.
     return t.map(t.a, 0x200, t.b, 0x1000, ZV_CAP_FPAGE_RWS, 0, 9);
   },
   0, {{'B', 0x1103, 'X', 3, C}, {'B', 0x1000, '-'}, {'A', 0x303, 'X', 3, All}}, 3, {}},
};

class Cap_map : public Cap_test, public testing::WithParamInterface<Map_case> {};

TEST_P(Cap_map, Case)
{
  Map_case const &c = GetParam();
  EXPECT_EQ(c.act(*this), c.result);
  for (Slot const &s : c.slots)
    {
      SCOPED_TRACE(testing::Message() << s.task << ":" << std::hex << s.index);
      Obj_space::Cap const k = cap(task(s.task), s.index);
      // Stays null for '-', which matches what a look-up of an empty slot returns.
      Kobject_interface *want = nullptr;
      if (s.obj == 'X')
        want = x;
      else if (s.obj == 'Y')
        want = y;
      else if (s.obj == 'x')
        want = &x->plain;
      EXPECT_EQ(k.obj, want);
      // An empty slot may have no table page, as B's 0x1000 in the case of missing pages, and then
      // there is no entry to read flags from.
      if (!want)
        continue;
      EXPECT_EQ(k.rights, s.ws);
      EXPECT_EQ(entry(task(s.task), s.index)->flags(), s.flags);
    }
  // The comparison is exact, so an unexpected deletion fails the case too.
  EXPECT_EQ(Task_env::deleted, c.deleted);
  // With -1 the object is gone and must not be read.
  if (c.count_x >= 0)
    {
      EXPECT_EQ(count(x), c.count_x);
      EXPECT_EQ(list_length(x), unsigned(c.count_x));   // every case maps counted ones
    }
}

// Row names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Obj_space, Cap_map, testing::ValuesIn(map_cases),
                         [](auto const &i) { return std::string(i.param.name); });

// Send window, receive window and the send base's offset decide which
// slots go where.
TEST_F(Cap_test, FlexpageOrdersAndSendBaseOffset)
{
  for (Mword s : {4, 5, 6, 7})
    ASSERT_TRUE(give(x, a, s));
  // Four slots into a 16-slot window at offset 8 of it.
  EXPECT_EQ(reaping([&](Reap_list *r) {
              // Address 5 is rounded down to 4 for order 2, so slots 4-7 are sent; offset 8 in the
              // window at 16 gives 24-27.
              return Map_util::obj_map(a->obj_space(), Zv_fpage::obj(5, 2, ZV_CAP_FPAGE_RWS),
                                       b->obj_space(), Zv_fpage::obj(16, 4), 8 << 12 | 8, r);
            }),
            0u);
  for (Mword r : {24, 25, 26, 27})
    EXPECT_EQ(cap(b, r).obj, x) << r;
  // The neighbours on both sides show that exactly four slots were written.
  EXPECT_EQ(cap(b, 23).obj, nullptr);
  EXPECT_EQ(cap(b, 28).obj, nullptr);
  // A 4-slot window out of the 16 slots at 0: the offset picks slots 4-7.
  EXPECT_EQ(reaping([&](Reap_list *r) {
              // Offset 5 is rounded down to 4, the receive size. Had it been ignored, slots 0-3
              // would be sent, of which only slot 1 is filled.
              return Map_util::obj_map(a->obj_space(), Zv_fpage::obj(0, 4, ZV_CAP_FPAGE_RWS),
                                       b->obj_space(), Zv_fpage::obj(40, 2), 5 << 12 | 8, r);
            }),
            0u);
  for (Mword r : {40, 41, 42, 43})
    EXPECT_EQ(cap(b, r).obj, x) << r;
  EXPECT_EQ(count(x), 1 + 4 + 4 + 4);
}

// A task whose quota is used up to the byte: the table page that a map
// needs cannot be had, and nothing is charged.
TEST_F(Cap_test, GrowingTheTableWithoutQuotaFails)
{
  Mword const before = quota.used();
  // Creating and releasing a task must leave no charge behind, or the measurement below would be
  // wrong.
  put(new_task(&quota));
  ASSERT_EQ(quota.used(), before);
  Mword const task_bytes = [&] {
    Task *t = new_task(&quota);
    Mword n = quota.used() - before;
    put(t);
    return n;
  }();

  Task_env::Quota tight{task_bytes};
  Task *t = new_task(&tight);
  ASSERT_EQ(tight.used(), task_bytes);
  // Slot 0x500 needs a page of its own, whose 4096 bytes the quota refuses.
  EXPECT_EQ(map(a, 1, t, 0x500, ZV_CAP_FPAGE_RWS), Map_util::Map_failed);
  EXPECT_FALSE(give(y, t, 0x600));
  EXPECT_EQ(tight.used(), task_bytes);
  // An entry is linked and counted only after its insertion succeeded, so the failed map leaves X
  // as it was.
  EXPECT_EQ(count(x), 1);
  put(t);
  EXPECT_EQ(tight.used(), 0u);
}

TEST_F(Cap_test, InsertStatuses)
{
  Obj_space *os = b->obj_space();
  Cap_entry *e = nullptr;
  // The rows build on one another in slot 9. 0x15 holds W, R and 0x10, giving 1 and 0x10; adding
  // 0x2e brings S, D and 0x20, giving 3 and 0x38. Another object or an index out of range changes
  // nothing.
  struct Case
  {
    Kobject_interface *o;
    Mword index;
    Unsigned8 rights;
    Obj_space::Status status;
    Mword ws;                        // afterwards, in slot 9
    Unsigned8 flags;
  } const cases[] = {
    {x, 9, 0x15, Obj_space::Insert_ok, 1, 0x10},
    {x, 9, 0x15, Obj_space::Insert_exists, 1, 0x10},
    {x, 9, 0x2e, Obj_space::Insert_upgraded, 3, 0x38},
    {y, 9, 0xff, Obj_space::Insert_other, 3, 0x38},
    {y, 0x40000, 0xff, Obj_space::Insert_no_memory, 3, 0x38},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.status);
      EXPECT_EQ(os->insert(c.o, c.index, 0, c.rights, &e), c.status);
      EXPECT_EQ(os->lookup(9).obj, x);
      EXPECT_EQ(os->lookup(9).rights, c.ws);
      EXPECT_EQ(os->entry(9)->flags(), c.flags);
    }
  os->entry(9)->_word = 0;             // it was never linked
  // The order is checked before the table is touched, so slot 10 stays empty.
  EXPECT_EQ(stop_message([&] { os->insert(x, 10, 1, 0xff, &e); }),
            "assertion: size == Page_order(0)");
}

TEST_F(Cap_test, LookupOfMissingAndInvalidSlots)
{
  EXPECT_EQ(cap(a, 1).obj, x);
  EXPECT_EQ(cap(a, 1).rights, 3u);
  // Slots 0 and 2 are empty in an existing page, 0x100 and 0x3ffff have no page, and the last two
  // are out of range and must be refused before the directory is indexed.
  for (Mword i : {Mword(0), Mword(2), Mword(0x100), Mword(0x3ffff), Mword(0x40000), ~Mword(0)})
    EXPECT_EQ(cap(a, i).obj, nullptr) << i;
  // Rights without an object name nothing.
  b->obj_space()->entry(3)->_word = 3;
  EXPECT_EQ(cap(b, 3).obj, nullptr);
  // Obj_space::empty takes a word that is not zero for a capability, so the slot is put back.
  b->obj_space()->entry(3)->_word = 0;
}

// ------------------------------------------- debug records of table pages

TEST(Cap_page_info, BucketsHoldEveryKeyAndRemoveOnlyWhatIsThere)
{
  static Cap_page_info::Table table;
  int owner;
  // The key is the page address shifted right by 12: these records have keys 5, 1029 and 6, and
  // the first two share a bucket.
  Cap_page_info r[] = {{0x5000, 0x100, &owner}, {0x5000 + (1024 << 12), 0x200, &owner},
                       {0x6000, 0x300, &owner}};
  for (auto &i : r)
    table.insert(&i);
  for (auto &i : r)
    EXPECT_EQ(table.lookup(i.key), &i);
  EXPECT_EQ(table.lookup(0x7), nullptr);
  EXPECT_EQ(table.remove(0x5 + 2048), nullptr);          // same bucket, not there
  EXPECT_EQ(table.remove(0x5), &r[0]);
  EXPECT_EQ(table.lookup(0x5), nullptr);
  // Taking the first record out of the shared bucket must leave the other reachable.
  EXPECT_EQ(table.lookup(0x5 + 1024), &r[1]);
  EXPECT_EQ(table.remove(0x5 + 1024), &r[1]);
  EXPECT_EQ(table.remove(0x6), &r[2]);
  EXPECT_EQ(table.remove(0x6), nullptr);
}

TEST_F(Cap_test, EntriesAreNamedByTheirPagesRecord)
{
  ASSERT_TRUE(give(y, b, 0x1234));
  Mword index = 0;
  void const *owner = nullptr;
  // Index 0x1234 is entry 0x34 of the page that starts at 0x1200; the record supplies that start
  // and the entry's address the rest.
  auto const e = reinterpret_cast<Address>(entry(b, 0x1234));
  ASSERT_TRUE(Cap_page_info::name_entry(e, &index, &owner));
  EXPECT_EQ(index, 0x1234u);
  // The record holds a Mem_space pointer as void, so the task is converted to that base before the
  // addresses are compared.
  EXPECT_EQ(owner, static_cast<Mem_space *>(b));

  // A page without a record cannot be named, and its task frees it with
  // a warning.
  Cap_page_info *r = Cap_page_info::table()->remove(e >> 12);
  ASSERT_TRUE(r);
  Cap_page_info::free(r);
  EXPECT_FALSE(Cap_page_info::name_entry(e, &index, &owner));
  Mword const before = quota.used();
  testing::internal::CaptureStdout();
  reaping([&](Reap_list *rl) {
    // X loses its only capability here, before B goes, which fixes the order of deletions checked
    // at the end.
    return Map_util::fpage_unmap(a, Zv_fpage::obj(1, 0, ZV_CAP_FPAGE_R), Map_util::Unmap_self, rl);
  });
  put(b);
  std::string const out = testing::internal::GetCapturedStdout();
  char page[64];
  snprintf(page, sizeof(page), "%p", reinterpret_cast<void *>(e & ~Address(0xfff)));
  // An exact match: B's other table page still has its record and must cause no warning.
  EXPECT_EQ(out, std::string("\n\e[31mKERNEL\e[m: Warning: could not find debug info for page ")
                   + page + "\n");
  // The page is freed and its charge returned even though its record was missing.
  EXPECT_LT(quota.used(), before);
  EXPECT_EQ(Task_env::deleted, (V{"X", "Y"}));
}

}
