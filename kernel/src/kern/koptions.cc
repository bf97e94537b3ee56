#include "koptions.h"

#include "mem_layout.h"

namespace {

constexpr Zv_kernel_options::Options options_template()
{
  Zv_kernel_options::Options o{};
  o.magic = Zv_kernel_options::Magic;
  o.version = Zv_kernel_options::Version_current;
  return o;
}

// The template in the image; the boot loader fills the rest.
__attribute__((section(".koptions"), used))
constinit Zv_kernel_options::Options kernel_options = options_template();

}

Zv_kernel_options::Options const *Koptions::o()
{ return &kernel_options; }
