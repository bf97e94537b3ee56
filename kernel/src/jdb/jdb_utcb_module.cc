// "z": a thread's UTCB and vCPU state; also the key "z" on a thread in
// the object viewer.

#include "entry_frame.h"
#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_setup.h"
#include "jdb_tcb.h"
#include "jdb_thread_info.h"
#include "thread.h"
#include "utcb.h"

namespace {

// Prints the UTCB and the vCPU state, each left out if the thread has none to offer. With screen
// set, each line also erases its remainder, so that text already on the screen does not show
// through, and dash lines frame the output.
void print(Thread *t, bool screen)
{
  char const *eol = screen ? "\e[K\n" : "\n";
  if (screen)
    Jdb::print_dash_line();
  if (Zv::Utcb const *u = t->access_utcb())
    {
      Jdb::printf("\nUtcb-addr: %p%s", static_cast<void const *>(u), eol);
      Utcb::print(u, eol);
    }
  Zv::Vcpu_state v;
  // v is filled only on success, so nothing of it is used otherwise. The address printed below
  // comes from the thread, not from this local v.
  if (Jdb_thread_info::vcpu_state(t, &v))
    {
      Jdb::printf("%sVcpu-state-addr: %p%s", eol, reinterpret_cast<void *>(t->vcpu_state()), eol);
      Jdb::printf("state: %x    saved-state:  %x  sticky: %x%s", unsigned(v.state),
                  unsigned(v.saved_state), unsigned(v.sticky), eol);
      Jdb::printf("entry_sp = %lx    entry_ip = %lx  sp = %lx%s",
                  static_cast<unsigned long>(v.kernel_sp), static_cast<unsigned long>(v.entry_ip),
                  static_cast<unsigned long>(v.entry_sp), eol);
      // The saved registers are a trap frame.
      static_assert(sizeof(v.saved) == sizeof(Kernel_entry_frame));
      // The bytes are copied into a real frame object because dump_exception() takes that type;
      // the size check above keeps the copy within both objects.
      Kernel_entry_frame f;
      __builtin_memcpy(&f, &v.saved, sizeof(f));
      dump_exception(&f);
    }
  if (screen)
    Jdb::print_dash_line();
}

class Jdb_utcb_module : public Jdb_module
{
public:
  Jdb_utcb_module() : Jdb_module("INFO") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    // An object that is not a thread yields null here and is reported instead of printed.
    if (Thread *t = Jdb_tcb::to_thread(_obj))
      print(t, false);
    else
      Jdb::printf(" Invalid thread");
    return done;
  }

  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override { return _cmds; }

private:
  Kobject *_obj = nullptr;
  // The command's argument is stored through &_obj, from where action() takes it.
  Cmd const _cmds[1] = {{0, "z", "z", "%q", "z<thread>\tshow UTCB and vCPU state", &_obj}};
};

class Jdb_utcb_handler : public Jdb_kobject_handler
{
public:
  int show_kobject(Kobject *, int) override { return 1; }

  // Returns false for another key or an object that is not a thread, without printing anything.
  // After printing it waits for a key, so the output can be read before the viewer continues.
  bool handle_key(Kobject *o, int key) override
  {
    Thread *t = key == 'z' ? Jdb_tcb::to_thread(o) : nullptr;
    if (!t)
      return false;
    print(t, true);
    Jdb::master_getchar();
    return true;
  }

  char const *help_text(Kobject *o) override
  { return Jdb_tcb::to_thread(o) ? "z=UTCB/vCPU" : nullptr; }
};

}

void Jdb_setup::utcb_module() { static Jdb_utcb_module m; }

void Jdb_setup::utcb_handler()
{
  // Static because the handler's address is registered and has to stay valid after this function
  // returns.
  static Jdb_utcb_handler h;
  Jdb_kobject::register_handler(&h);
}
