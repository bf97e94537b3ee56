// The C++ side of a user program's start: the program's main gets r0 of
// the first thread (the kernel info page for the root pager); when it
// returns, the thread raises an exception on itself, which nobody answers.

#include <stdint.h>

#include <zv/invoke.h>

int main(uint32_t r0);

extern "C" void zv_user_main(uint32_t r0) { main(r0); }

extern "C" void zv_stop_thread()
{
  for (;;)
    {
      Zv::Utcb *u = Zv::utcb();
      u->values[0] = 0x20001;            // exchange registers: raise an exception
      u->values[1] = ~0U;
      u->values[2] = ~0U;
      Zv::invoke(uint32_t(ZV_INVALID_CAP) | ZV_SYSF_CALL, Zv::Msg_tag(-12, 3, 0, 0));
    }
}

// User programs have no heap: nothing may be deleted, and a pure virtual
// call is a bug that stops the thread.
extern "C" void __cxa_pure_virtual() { zv_stop_thread(); }
void operator delete(void *) noexcept { zv_stop_thread(); }
void operator delete(void *, unsigned) noexcept { zv_stop_thread(); }
