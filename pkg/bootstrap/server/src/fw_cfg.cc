/*
 * Accesses QEMU's firmware configuration items by handing the device a DMA descriptor in memory
 * and polling until it is done. init must succeed first, as it stores the register block and the
 * presence flag that the access methods check. A select then picks an item, and the reads, writes
 * or skips after it move through that item in sequence. Files are found by scanning the directory
 * item for their name.
 */
#include "fw_cfg.h"

#include <string.h>

#include "io_register_block.h"
#include "support.h"

bool Fw_cfg::_fw_cfg_present;
Zv::Io_register_block const *Fw_cfg::_regs;

namespace {

// The device reads the descriptor from memory: every store to it must
// have landed before the doorbell, and its answer before we look.
inline void data_barrier()
{ asm volatile("dsb" ::: "memory"); }

}

bool Fw_cfg::init_mmio(unsigned long base)
{
  // Static because _regs still points to it after the return.
  static Zv::Io_register_block_mmio regs(0);
  regs = Zv::Io_register_block_mmio(base);
  return init(&regs);
}

bool Fw_cfg::init(Zv::Io_register_block const *regs)
{
  _regs = regs;
  // Set before the probe, since select and read_bytes panic without it; a wrong signature clears
  // it again.
  _fw_cfg_present = true;

  char sig[4];
  select(Fw_cfg_signature);
  read_bytes(sizeof(sig), sig);
  if (memcmp(sig, "QEMU", sizeof(sig)))
    {
      _fw_cfg_present = false;
      return false;
    }

  uint32_t version;               // little-endian, unlike the directory
  select(Fw_cfg_if_version);
  read_bytes(sizeof(version), &version);
  if (!(version & If_dma))
    panic("fw_cfg: Does not support DMA interface.");
  return true;
}

void Fw_cfg::check_present()
{
  if (!_fw_cfg_present)
    panic("fw_cfg: Not present.");
}

void Fw_cfg::select(uint16_t selector)
{
  check_present();
  // The register is big-endian: selector 0x19 is written as 0x1900.
  _regs->write16(Reg_selector, __builtin_bswap16(selector));
}

void Fw_cfg::read_bytes(uint32_t size, void *buf)
{
  check_present();
  dma_transfer(Dma_read, size, buf);
}

void Fw_cfg::write_bytes(uint32_t size, void const *buf)
{
  check_present();
  dma_transfer(Dma_write, size, const_cast<void *>(buf));
}

void Fw_cfg::skip_bytes(uint32_t size)
{
  check_present();
  dma_transfer(Dma_skip, size, nullptr);
}

void Fw_cfg::dma_transfer(uint32_t control, uint32_t size, void *buf)
{
  if (control != Dma_write && control != Dma_read && control != Dma_skip)
    panic("fw_cfg: Unsupported DMA operation: %u", static_cast<unsigned>(control));
  if (!size)
    return;

  Fw_cfg_dma_access volatile d;
  d.control = __builtin_bswap32(control);
  d.length = __builtin_bswap32(size);
  d.address = __builtin_bswap64(reinterpret_cast<unsigned long>(buf));
  data_barrier();
  _regs->write32(Reg_dma_low, __builtin_bswap32(reinterpret_cast<unsigned long>(&d)));
  // The device zeroes control when done; volatile makes each pass read it afresh.
  for (uint32_t c; (c = __builtin_bswap32(d.control));)
    if (c & Dma_error)
      panic("fw_cfg: DMA transfer failed.");
  data_barrier();
}

bool Fw_cfg::find_file(char const *name, uint16_t *selector, uint32_t *size)
{
  uint32_t count;
  select(Fw_cfg_file_dir);
  read_bytes(sizeof(count), &count);
  count = __builtin_bswap32(count);
  for (uint32_t i = 0; i < count; ++i)
    {
      Fw_cfg_file f;
      // Continues where the previous read ended, so entries arrive one by one.
      read_bytes(sizeof(f), &f);
      if (!strncmp(f.name, name, sizeof(f.name)))
        {
          *selector = __builtin_bswap16(f.select);
          *size = __builtin_bswap32(f.size);
          return true;
        }
    }
  return false;
}

// Answers 0 for a missing file and for an empty one alike.
uint32_t Fw_cfg::select_file(char const *name)
{
  uint16_t selector;
  uint32_t size;
  if (!find_file(name, &selector, &size))
    return 0;
  // The search left the directory selected.
  select(selector);
  return size;
}
