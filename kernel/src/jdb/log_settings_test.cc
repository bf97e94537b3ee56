/*
 * Checks the mode setters by the installed system call entry, the status functions by their exact
 * text, and the two filters by their answers. The setters and status functions work on the global
 * log_settings, so the fixture clears it around each test; the filter tests use local Log_settings
 * objects instead and don't depend on it.
 */
#include "log_settings.h"

#include <string>

#include <gtest/gtest.h>

#include "log_point.h"
#include "string_buffer.h"
#include "sys_call_table.h"
#include "sys_call_table_fake.h"
#include "thread.h"

namespace {

struct Log_settings_test : testing::Test
{
  void SetUp() override { log_settings = Log_settings{}; }
  void TearDown() override
  {
    log_settings = Log_settings{};
    Log_point_fake::reset();
    // Clearing the words does not touch the system call table, so mode 0 is set as well to put the
    // normal entry and the page-fault switch back.
    set_ipc_logging(0);
    set_pf_logging(0);
  }

  static std::string ipc_status()
  {
    char buf[256];
    String_buffer b(buf, sizeof(buf));
    show_ipc_log_status(&b);
    // The text is copied into the returned string before buf goes away.
    return buf;
  }

  static std::string pf_status()
  {
    char buf[256];
    String_buffer b(buf, sizeof(buf));
    show_pf_log_status(&b);
    return buf;
  }
};

TEST_F(Log_settings_test, IpcModesSwitchTheInvocationEntry)
{
  set_ipc_logging(2);
  // Slot 2 of the table holds the invocation entry that set_ipc_logging() exchanges.
  EXPECT_EQ(sys_call_table[2], Thread::sys_invoke_logged);
  EXPECT_EQ(ipc_status(), "IPC logging to tracebuffer enabled\n");
  // No mode changes this word, so it still shows up in the status after the switch to mode 1.
  log_settings.ipc_results = 1;
  set_ipc_logging(1);
  EXPECT_EQ(sys_call_table[2], Thread::sys_invoke_logged);
  EXPECT_EQ(ipc_status(),
            "IPC logging incl. results enabled (exit with 'i', proceed with other key)\n");
  // The slow path keeps logging on, with the normal entry.
  set_ipc_logging(3);
  EXPECT_EQ(sys_call_table[2], Thread::sys_invoke);
  EXPECT_TRUE(log_settings.ipc_enabled);
  // Mode 0 also clears the slow-path mark set just before, hence "C fast" in the status.
  set_ipc_logging(0);
  EXPECT_EQ(sys_call_table[2], Thread::sys_invoke);
  EXPECT_EQ(ipc_status(), "IPC logging disabled -- using the IPC C fast path\n");
  // Coming from mode 0, logging stays disabled and only the named path changes.
  set_ipc_logging(3);
  EXPECT_EQ(ipc_status(), "IPC logging disabled -- using the IPC slow path\n");
}

TEST_F(Log_settings_test, IpcRestrictionsInTheStatus)
{
  set_ipc_logging(2);
  log_settings.ipc_thread = 0x1a;
  // Turns "thread" into "threads !=" in the text. The task below has no negate word set and keeps
  // the plain form; the IDs appear in hexadecimal.
  log_settings.ipc_thread_negate = 1;
  log_settings.ipc_send_only = 1;
  log_settings.ipc_task = 0x5;
  EXPECT_EQ(ipc_status(), "IPC logging to tracebuffer enabled\n"
                          "    restricted to threads != 1a, snd-only\n"
                          "    restricted to task 5\n");
}

struct Ipc_filter_case
{
  // Printed when the expectation fails, to tell which case it was.
  char const *what;
  Log_settings s;
  Mword thread, task, selector, tag;
  bool logged;
};

TEST_F(Log_settings_test, IpcRestrictionsPassOrReject)
{
  Log_settings on{};
  on.ipc_enabled = 1;
  // Changes a copy of the enabled settings, so a restriction set for one case can't reach another.
  auto with = [&](auto f) {
    Log_settings s = on;
    f(s);
    return s;
  };
  // The two differ in the bit that ipc_send_only tests: 0x800 is set in self and clear in call.
  Mword const call = 0x2003, self = 0xfffff806;
  // The label lies above the low 16 bits; the filter's signed shift by 16 gives -23 again.
  Mword const dbg_tag = Mword(-23) << 16;
  for (Ipc_filter_case const &c : {
         Ipc_filter_case{"off", Log_settings{}, 1, 2, call, 0, false},
         {"on", on, 1, 2, call, 0, true},
         {"the debugger's protocol", on, 1, 2, call, dbg_tag, false},
         {"that thread", with([](Log_settings &s) { s.ipc_thread = 1; }), 1, 2, call, 0, true},
         {"another thread", with([](Log_settings &s) { s.ipc_thread = 1; }), 3, 2, call, 0, false},
         {"not that thread",
          with([](Log_settings &s) { s.ipc_thread = 1, s.ipc_thread_negate = 1; }), 1, 2, call, 0,
          false},
         {"not that task, another",
          with([](Log_settings &s) { s.ipc_task = 2, s.ipc_task_negate = 1; }), 1, 4, call, 0,
          true},
         {"that task", with([](Log_settings &s) { s.ipc_task = 2; }), 1, 2, call, 0, true},
         {"self-invocations skipped", with([](Log_settings &s) { s.ipc_send_only = 1; }), 1, 2,
          self, 0, false},
         {"capabilities not", with([](Log_settings &s) { s.ipc_send_only = 1; }), 1, 2, call, 0,
          true},
       })
    EXPECT_EQ(c.s.ipc_logged(c.thread, c.task, c.selector, c.tag), c.logged) << c.what;
}

TEST_F(Log_settings_test, PageFaultStatusAndRange)
{
  EXPECT_EQ(pf_status(), "PF logging disabled\n");
  set_pf_logging(2);
  EXPECT_TRUE(Sys_call_table_fake::page_fault_logging);
  EXPECT_EQ(pf_status(), "PF logging to tracebuffer enabled\n");
  // Any nonzero type counts as switched on and adds "incl. results".
  Log_point_fake::set("Page fault results", 22);
  log_settings.pf_thread = 7;
  log_settings.pf_low = 0x1000;
  log_settings.pf_high = 0x2000;
  EXPECT_EQ(pf_status(), "PF logging incl. results to tracebuffer enabled, restricted to thread 7"
                         " and 00001000 <= pfa <= 00002000\n");
  // Without a thread the range has to bring its own "restricted to", and the swapped bounds below
  // select the "||" form.
  log_settings.pf_thread = 0;
  log_settings.pf_low = 0x2000;
  log_settings.pf_high = 0x1000;
  set_pf_logging(1);
  EXPECT_EQ(pf_status(), "PF logging incl. results enabled, restricted to pfa < 00001000 || "
                         "pfa > 00002000\n");
  // The range is still set, but a disabled trace reports no restrictions.
  set_pf_logging(0);
  EXPECT_FALSE(Sys_call_table_fake::page_fault_logging);
  EXPECT_EQ(pf_status(), "PF logging disabled\n");
}

TEST_F(Log_settings_test, PageFaultRestrictions)
{
  Log_settings s{};
  // Zeroed settings have the trace off, which rejects every fault before a restriction is looked
  // at.
  EXPECT_FALSE(s.pf_logged(1, 0x1000));
  s.pf_enabled = 1;
  EXPECT_TRUE(s.pf_logged(1, 0x1000));
  s.pf_thread = 1;
  s.pf_thread_negate = 1;
  // The negated restriction rejects just the thread it names and lets thread 2 through.
  EXPECT_FALSE(s.pf_logged(1, 0x1000));
  EXPECT_TRUE(s.pf_logged(2, 0x1000));
  // Drops the thread restriction, so that only the range decides from here on.
  s = Log_settings{};
  s.pf_enabled = 1;
  s.pf_low = 0x1000, s.pf_high = 0x1fff;
  EXPECT_TRUE(s.pf_logged(1, 0x1000));
  // Both bounds belong to the range: 0x1fff is logged and 0x2000 is the first address that is not.
  EXPECT_TRUE(s.pf_logged(1, 0x1fff));
  EXPECT_FALSE(s.pf_logged(1, 0x2000));
  // The wrong way round: the faults outside, as the status shows it.
  s.pf_low = 0x1fff, s.pf_high = 0x1000;
  // 0x1800 lies between the swapped bounds and is rejected; 0x800 is below the smaller one and
  // 0x3000 above the larger one.
  EXPECT_FALSE(s.pf_logged(1, 0x1800));
  EXPECT_TRUE(s.pf_logged(1, 0x800));
  EXPECT_TRUE(s.pf_logged(1, 0x3000));
}

}
