#include "prio_list.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel_fakes.h"

namespace {

using testing::ElementsAreArray;
using testing::StrEq;
using testing::ThrowsMessage;

struct Entry : Prio_list_elem
{
  char name[8] = {};
};

// Entries named by priority and arrival ("7a" is the first of priority 7).
struct Prio_list_test : testing::Test
{
  Prio_list list;
  Entry entries[16];
  unsigned used = 0;

  Entry *add(unsigned prio)
  {
    Entry *e = &entries[used++];
    unsigned same = 0;
    for (unsigned i = 0; i + 1 < used; ++i)
      if (entries[i].prio() == prio)
        ++same;
    std::string n = std::to_string(prio) + char('a' + same);
    std::snprintf(e->name, sizeof(e->name), "%s", n.c_str());
    list.enqueue(e, prio);
    return e;
  }

  static char const *name(Prio_list_elem *e) { return static_cast<Entry *>(e)->name; }

  // The order of taking, without changing the list.
  std::vector<std::string> walk() const
  {
    std::vector<std::string> v;
    for (Prio_list_elem *e = list.first(); e; e = Prio_list::next(e))
      v.push_back(name(e));
    return v;
  }

  // Takes every entry as a receiver does: always the first.
  std::vector<std::string> drain()
  {
    std::vector<std::string> v;
    while (Prio_list_elem *e = list.first())
      {
        v.push_back(name(e));
        list.dequeue(e);
        EXPECT_FALSE(e->in_list());
      }
    return v;
  }
};

struct Order_case
{
  std::vector<unsigned> prios;
  std::vector<std::string> order;
};

struct Prio_list_order : Prio_list_test, testing::WithParamInterface<Order_case> {};

TEST_P(Prio_list_order, HighestFirstThenArrival)
{
  for (unsigned p : GetParam().prios)
    add(p);
  EXPECT_THAT(walk(), ElementsAreArray(GetParam().order));
  EXPECT_THAT(drain(), ElementsAreArray(GetParam().order));
  EXPECT_TRUE(list.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Prio_list_order, testing::Values(
  Order_case{{5, 7, 5, 9, 7}, {"9a", "7a", "7b", "5a", "5b"}},
  Order_case{{1, 1, 1}, {"1a", "1b", "1c"}},
  Order_case{{1, 2, 3}, {"3a", "2a", "1a"}},
  Order_case{{3, 2, 1}, {"3a", "2a", "1a"}},
  Order_case{{0, 255, 0, 255}, {"255a", "255b", "0a", "0b"}},
  Order_case{{4}, {"4a"}}));

TEST_F(Prio_list_test, RemovingARepresentativePromotesTheNextOfItsPriority)
{
  add(5);
  Entry *r = add(7);
  add(5);
  add(7);
  add(7);
  list.dequeue(r);
  EXPECT_FALSE(r->in_list());
  EXPECT_THAT(walk(), ElementsAreArray({"7b", "7c", "5a", "5b"}));
  // The promoted entry heads the main list with working back links.
  list.dequeue(list.first());
  EXPECT_THAT(walk(), ElementsAreArray({"7c", "5a", "5b"}));
  add(9);
  EXPECT_THAT(walk(), ElementsAreArray({"9a", "7c", "5a", "5b"}));
}

TEST_F(Prio_list_test, RemovingInnerAndLastEntries)
{
  add(3);
  Entry *b = add(3);
  Entry *c = add(3);
  Entry *one = add(1);
  Entry *two = add(2);
  list.dequeue(b);
  EXPECT_THAT(walk(), ElementsAreArray({"3a", "3c", "2a", "1a"}));
  list.dequeue(c);
  list.dequeue(two);
  EXPECT_THAT(walk(), ElementsAreArray({"3a", "1a"}));
  list.dequeue(one);
  EXPECT_THAT(walk(), ElementsAreArray({"3a"}));
  // An entry in no list is left alone.
  list.dequeue(one);
  EXPECT_THAT(walk(), ElementsAreArray({"3a"}));
  // A removed entry can wait again, at the end of its priority.
  list.enqueue(b, 3);
  EXPECT_THAT(walk(), ElementsAreArray({"3a", "3b"}));
}

TEST_F(Prio_list_test, CursorStaysValidAcrossRemovals)
{
  add(7);
  Entry *b = add(7);
  add(5);
  Entry *alone = add(9);

  list.set_cursor(b);
  list.dequeue(b);
  EXPECT_STREQ(name(list.cursor()), "5a");

  // A representative alone: its next representative.
  list.set_cursor(alone);
  list.dequeue(alone);
  EXPECT_STREQ(name(list.cursor()), "7a");
  // A representative with others: the promoted entry.
  add(7);
  list.set_cursor(list.first());
  list.dequeue(list.first());
  EXPECT_STREQ(name(list.cursor()), "7c");
}

TEST_F(Prio_list_test, PriorityAbove255IsRefused)
{
  Entry e;
  EXPECT_THAT([&] { list.enqueue(&e, 256); },
              ThrowsMessage<Kernel_stop>(StrEq("assertion: prio < 256")));
  list.enqueue(&e, 255);
  EXPECT_EQ(list.first(), &e);
}

}
