/*
 * Tests object input, descriptions, names and trace lines by feeding keys to the debugger and
 * comparing what it prints. Each test creates objects of a small 64-byte kernel object type on the
 * stack or heap and looks them up by debug ID or address. Expected text is built from the IDs at
 * run time, since they are not fixed. Names come from one pool shared by the tests, so none of
 * them may assume that it starts out empty.
 */
#include "jdb_kobject.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jdb_env.h"
#include "jdb_kobject_names.h"
#include "string_buffer.h"
#include "tbuf_entry.h"
#include "tbuf_output.h"

namespace {

// Registered kernel objects of the test, 64 bytes each.
struct Obj : Kobject
{
  static Kobject_type const Type;
  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword, Mword, Kernel_entry_frame *, Zv::Utcb *) override {}
  // Pads the object to 64 bytes, so that an address such as base + 40 lies inside it.
  char more[64 - sizeof(Kobject)];
};

Kobject_type const Obj::Type{nullptr, Dyn_type_record::kobject_at_start, 1, sizeof(Obj)};

struct Kobject_test : Jdb_env::Test
{
  std::string hex(unsigned long v)
  {
    char b[16];
    std::snprintf(b, sizeof(b), "%lx", v);
    return b;
  }

  // The object that "%q" reads from the keys (short mode) or the text.
  Kobject *input(std::string const &k, char const *args = nullptr, int *result = nullptr)
  {
    Jdb::short_mode = !args;
    keys(k);
    // Starts as a non-null dummy, so an input that yields no object must really store null to
    // pass.
    Kobject *o = reinterpret_cast<Kobject *>(1);
    int size = 0;
    int r = Jdb_kobject::input_kobject('q', &size, &args, &o);
    if (result)
      *result = r;
    clear_keys();
    output();
    // A non-zero result means that the command ended, so neither size nor object is looked at.
    if (r)
      return nullptr;
    EXPECT_EQ(size, int(sizeof(o)));
    return o;
  }
};

TEST_F(Kobject_test, ObjectArgumentByIdOrAddress)
{
  Obj a, b;
  Address const base = reinterpret_cast<Address>(&b);
  std::string const id = hex(b.dbg_id());
  struct Case { std::string keys; Kobject *obj; };
  Case const cases[] = {
    {id + "\r", &b},
    {id + " ", &b},
    {"P" + hex(base + 40) + "\r", &b},             // an address inside
    {"P" + hex(base) + "P\r", &b},                 // only a first "P" counts
    {id.substr(0, 1) + "xg" + id.substr(1) + "\r", &b},   // not hexadecimal: ignored
    {id + "7\b\r", &b},                            // erased
    {"\r", nullptr},
    {"P0\r", nullptr},
    {"ffffff\r", nullptr},                         // no such id
  };
  for (Case const &c : cases)
    EXPECT_EQ(input(c.keys), c.obj) << c.keys;

  // Escape ends the command.
  int r = 0;
  EXPECT_EQ(input(id + "\e", nullptr, &r), nullptr);
  EXPECT_EQ(r, 3);
  // Long mode: from the command's text.
  std::string const text = hex(a.dbg_id()) + " more";
  // The ID ends at the blank; the rest of the text is not part of it.
  EXPECT_EQ(input("", text.c_str()), &a);
}

TEST_F(Kobject_test, DebugIdsAndDescriptions)
{
  Obj o;
  Address const a = reinterpret_cast<Address>(&o);
  // Address 0 prints as blanks of the full width.
  Jdb_kobject::print_uid(0, 4);
  EXPECT_EQ(output(), "    ");
  // Every ID, 0 too.
  Jdb_kobject::print_uid(a, 6);
  EXPECT_EQ(output(), std::string(6 - hex(o.dbg_id()).size(), ' ') + hex(o.dbg_id()));
  Jdb_kobject::print_uid(a + sizeof(Obj), 4);
  EXPECT_EQ(output().substr(0, 13), "\e[31;1m ???0x");

  char line[130], detail[80] = "";
  String_buffer l(line, sizeof(line)), d(detail, sizeof(detail));
  Jdb_kobject::print_obj(&l, &d, false, &o);
  char want[64];
  std::snprintf(want, sizeof(want), "%8lx %08lx [no type name]",
                static_cast<unsigned long>(o.dbg_id()), static_cast<unsigned long>(a));
  EXPECT_EQ(std::string(line), want);
  // Only the key help of the handler for all types: the mappings.
  EXPECT_EQ(std::string(detail), " m=mappings");
}

TEST_F(Kobject_test, NamesAreSixteenCharactersAtMost)
{
  Obj o;
  char line[130];
  auto describe = [&](bool dense) {
    String_buffer b(line, sizeof(line));
    Jdb_kobject::print_obj(&b, nullptr, dense, &o);
    std::string s = line;
    // Keeps only what follows the type name's bracket, which is where the name is appended.
    return s.substr(s.find(']') + 1);
  };
  EXPECT_EQ(describe(false), "");
  // 20 characters are offered and the first 16 kept, which fills the record without a terminating
  // NUL.
  ASSERT_TRUE(Jdb_kobject_names::assign(&o, "a name of twenty char", 20));
  EXPECT_EQ(describe(false), " {a name of twenty}");
  EXPECT_EQ(Jdb_kobject_names::find(&o)->length(), 16u);
  // Up to a NUL; renaming keeps the record.
  Jdb_kobject_names const *n = Jdb_kobject_names::find(&o);
  ASSERT_TRUE(Jdb_kobject_names::assign(&o, "kiv\0junk", 8));
  // The same record means that renaming takes no second slot from the pool.
  EXPECT_EQ(Jdb_kobject_names::find(&o), n);
  EXPECT_EQ(describe(false), " {kiv             }");
  EXPECT_EQ(describe(true), " {kiv}");
  // An empty name keeps the braces.
  ASSERT_TRUE(Jdb_kobject_names::assign(&o, "", 0));
  EXPECT_EQ(describe(false), " {                }");
}

TEST_F(Kobject_test, TraceLinesShowTheNames)
{
  Obj o;
  ASSERT_TRUE(Jdb_kobject_names::assign(&o, "worker", 6));
  Tbuf_entry e = {};
  e.type = Tbuf_entry::Bindata;
  // The trace entry refers to the object by its address; the formatter turns that into the ID and
  // the name.
  e.ctx = reinterpret_cast<Mword>(&o);
  e.ip = 0xabcd;
  char line[80];
  auto format = [&] {
    String_buffer b(line, sizeof(line));
    format_entry_header(&b, &e);
    std::string s = line;
    return s.substr(0, s.find_last_not_of(' ') + 1);
  };
  char id[8];
  std::snprintf(id, sizeof(id), "%04lx", static_cast<unsigned long>(o.dbg_id()));
  EXPECT_EQ(format(), std::string("0 ke:  ") + id + " BINDATA @ 0000abcd");
  toggle_thread_names();
  EXPECT_EQ(format(), std::string("0 ke:  ") + id + " worker           BINDATA @ 0000abcd");
  // The switch outlives the test, so it is set back for the tests that follow.
  toggle_thread_names();
}

TEST_F(Kobject_test, NamePoolIsFixedAndFreedWithTheObjects)
{
  std::vector<std::unique_ptr<Obj>> objs;
  // Fill the pool, whatever earlier names hold.
  for (unsigned i = 0; i <= Jdb_kobject_names::Slots; ++i)
    {
      objs.push_back(std::make_unique<Obj>());
      if (!Jdb_kobject_names::assign(objs.back().get(), "x", 1))
        break;
    }
  // The loop creates up to 293 objects for 292 slots, so the last one must have failed and carry
  // no record.
  ASSERT_FALSE(Jdb_kobject_names::find(objs.back().get()));
  ASSERT_LE(objs.size(), size_t(Jdb_kobject_names::Slots) + 1);
  // A named object that goes frees its slot.
  Obj *last = objs.back().get();
  objs.erase(objs.begin());
  // Succeeds only because destroying the first object gave its slot back; this name fills the pool
  // again.
  EXPECT_TRUE(Jdb_kobject_names::assign(last, "y", 1));
  // The temporary object lives until the end of the statement, long enough for the call.
  EXPECT_FALSE(Jdb_kobject_names::assign(std::make_unique<Obj>().get(), "z", 1));
  objs.clear();
  Obj fresh;
  EXPECT_TRUE(Jdb_kobject_names::assign(&fresh, "again", 5));
}

}
