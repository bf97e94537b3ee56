// The root task's entry: the kernel starts its thread without a stack.
// Before main come the seed pages and its own environment (the
// pre-initialisation array), then the static constructors; main's result
// is the exit code.

#include <stdint.h>
#include <stdlib.h>

#include <zv/cap_selector.h>

#include "fatal.h"
#include "object_pool.h"
#include "own_env.h"
#include "page_alloc.h"
#include "tessel0_client.h"

int main();

extern "C" {
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
}

namespace {

// The page allocator's first memory, so that the first objects can be
// made: zero-filled pages of the own image.
alignas(4096) char seed_pages[3 * 4096];

void preinit_bss_pages()
{
  uintptr_t const a = reinterpret_cast<uintptr_t>(seed_pages);
  if (Kiv::tessel0_map_ram(ZV_BASE_PAGER_CAP, a, a, sizeof(seed_pages)))
    Kiv::abort_early(KIV_ASSERTION("preinit_bss_pages", "!err"));
  Kiv::Page_alloc::instance().free(seed_pages, sizeof(seed_pages), true);
}

__attribute__((section(".preinit_array"), used))
void (*const preinit[])() = {preinit_bss_pages, Kiv::init_own_env};

// The object pool with its deletion IRQ exists before main.
struct Pool_first
{
  Pool_first() { Kiv::Object_pool::instance(); }
} pool_first;

#define STACK_SIZE_TEXT KIV_STR(KIV_STACK_SIZE)
[[gnu::used]] alignas(8) char stack[KIV_STACK_SIZE] asm("kiv_stack");

}

extern "C" [[noreturn]] void kiv_start();

extern "C" [[gnu::naked, gnu::section(".text.entry")]] void _start()
{
  asm("ldr sp, =kiv_stack + " STACK_SIZE_TEXT "\n"
      "b kiv_start");
}

extern "C" [[noreturn]] void kiv_start()
{
  for (auto *f = __preinit_array_start; f < __preinit_array_end; ++f)
    (*f)();
  for (auto *f = __init_array_start; f < __init_array_end; ++f)
    (*f)();
  exit(main());
}
