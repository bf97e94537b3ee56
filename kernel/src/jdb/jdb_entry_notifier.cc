// Functions that other parts of the debugger run at every entry (on the
// master) and at every leave, newest first.

#include "jdb.h"

constinit Jdb_entry_notifier *Jdb::_enter_notifiers = nullptr;
constinit Jdb_entry_notifier *Jdb::_leave_notifiers = nullptr;

void Jdb::add_enter_notifier(Jdb_entry_notifier *n)
{
  n->next = _enter_notifiers;
  _enter_notifiers = n;
}

void Jdb::add_leave_notifier(Jdb_entry_notifier *n)
{
  n->next = _leave_notifiers;
  _leave_notifiers = n;
}

void Jdb::run_notifiers(Jdb_entry_notifier *n)
{
  for (; n; n = n->next)
    n->func();
}

