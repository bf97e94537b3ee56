// The virtualisation interface of the kernel's GIC, set up once the GIC
// is: the vCPU code finds it through Vgic::vgic().

#include <new>

#include "boot_alloc.h"
#include "gic.h"
#include "kmem.h"
#include "task.h"
#include "vgic_v2.h"
#include "vgic_v3.h"

namespace {

enum : Address
{
  Gich_phys = 0x08030000,
  Gich_size = 0x1000,
  Gicv_phys = 0x08040000,
};

struct Vgic_v2_device
{
  Zv::Io_register_block_mmio gich;
  Vgic_v2 vgic;

  explicit Vgic_v2_device(Address h) : gich(h), vgic(&gich, Gicv_phys) {}
};

}

void Vgic::init()
{
  Gic *g = Gic::kernel_gic();
  if (!g)
    return;
  bool const v3 = g->version() >= 3;
  void *mem = Boot_alloc::k()->alloc(v3 ? sizeof(Vgic_v3) : sizeof(Vgic_v2_device));
  if (!mem)
    return;
  Vgic *v;
  if (v3)
    v = new (mem) Vgic_v3();
  else
    v = &(new (mem) Vgic_v2_device(Kmem::map_mmio(Gich_phys, Gich_size)))->vgic;
  set_vgic(v);
  Task::set_vgic_cpu_if(v->vcpu_if_base());
}
