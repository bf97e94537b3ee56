#include "sys_call_page.h"

#include "kmem_alloc.h"
#include "mem_space.h"
#include "mem_unit.h"
#include "panic.h"

namespace {

struct Stub
{
  Mword offset;
  Mword words[13];
  unsigned count;
};

Stub const stubs[] = {
  // MRC TPIDRURW into r0; MOV pc, lr
  {Sys_call_page::Utcb_stub, {0xee1d0f50, 0xe1a0f00e}, 2},
  // DMB SY; BX lr
  {Sys_call_page::Barrier_stub, {0xf57ff05f, 0xe12fff1e}, 2},
  // PUSH {r4, lr}; r4 := UTCB; UTCB word 1 := r0, word 0 := 0x10; r3 := 0;
  // r2 := 0xfffff803 (own thread, call); r0 := tag at 0xfb0; LR := 0xfac;
  // PC := 0xfffffff4 (invoke); 0xfac: POP {r4, pc}; 0xfb0: the tag
  {Sys_call_page::Set_tls_stub,
   {0xe92d4010, 0xee1d4f50, 0xe5840004, 0xe3a02010, 0xe5842000, 0xe3a03000, 0xe3e020fc,
    0xe3c22c07, 0xe59f0008, 0xe1a0e00f, 0xe3e0f00b, 0xe8bd8010, 0xfff40002},
   13},
};

}

void Sys_call_page::fill(Mword *page)
{
  for (unsigned i = 0; i < Size / sizeof(Mword); ++i)
    page[i] = Hvc;
  for (Stub const &s : stubs)
    for (unsigned i = 0; i < s.count; ++i)
      page[s.offset / sizeof(Mword) + i] = s.words[i];
}

void Sys_call_page::init()
{ setup(Kmem_alloc::allocator()->alloc(Size)); }

void Sys_call_page::setup(void *block)
{
  if (!block)
    panic("Can't allocate system-call page.");
  fill(static_cast<Mword *>(block));
  Mem_unit::clean_inv_dcache_setway();
  Mem_unit::icache_inv_all();
  Mem_space::set_syscall_page(block);
}
