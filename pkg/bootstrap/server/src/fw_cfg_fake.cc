/*
 * Plays the firmware-configuration device in memory, so that the driver's register writes can be
 * followed in a test. A selector write picks the item and rewinds the offset; a write to the low
 * DMA register runs the transfer at once, before write32 returns. Both register handlers are const
 * in the interface, so they cast constness away to change the device's state. add_file keeps the
 * directory item in step with the item map.
 */
#include "fw_cfg_fake.h"

#include <cstring>

#include "fw_cfg.h"     // the layouts

namespace {

void put_be(std::vector<uint8_t> &v, size_t at, uint64_t value, unsigned bytes)
{
  for (unsigned i = 0; i < bytes; ++i)
    v[at + i] = value >> (8 * (bytes - 1 - i));
}

}

Fake_fw_cfg::Fake_fw_cfg()
{
  items[Signature].data = {'Q', 'E', 'M', 'U'};
  items[If_version].data = {3, 0, 0, 0};
  items[File_dir].data = {0, 0, 0, 0};
}

uint16_t Fake_fw_cfg::add_file(std::string const &name, std::vector<uint8_t> data, bool writable)
{
  uint16_t sel = _next_file++;
  std::vector<uint8_t> &dir = items[File_dir].data;
  // The directory is a 4-byte count followed by 64-byte entries, so the first file lands at offset
  // 4 and leaves 68 bytes, a count of 1.
  size_t at = dir.size();
  dir.resize(at + sizeof(Fw_cfg_file));
  put_be(dir, at, data.size(), 4);
  put_be(dir, at + 4, sel, 2);
  // resize has zeroed the entry, so a shorter name ends in NULs; one of 56 characters or more has
  // no NUL.
  std::memcpy(dir.data() + at + 8, name.data(), std::min<size_t>(name.size(), 56));
  put_be(dir, 0, (dir.size() - 4) / sizeof(Fw_cfg_file), 4);
  items[sel] = Item{std::move(data), writable};
  return sel;
}

void Fake_fw_cfg::write16(unsigned long reg, uint16_t v) const
{
  auto *self = const_cast<Fake_fw_cfg *>(this);
  if (reg != Selector)
    {
      unexpected = true;
      return;
    }
  self->selected.push_back(v);
  self->_item = __builtin_bswap16(v);
  self->_offset = 0;
}

void Fake_fw_cfg::write32(unsigned long reg, uint32_t v) const
{
  if (reg != Dma_low)
    {
      unexpected = true;
      return;
    }
  const_cast<Fake_fw_cfg *>(this)->transfer(__builtin_bswap32(v));
}

void Fake_fw_cfg::transfer(uint32_t descriptor)
{
  auto *d = reinterpret_cast<Fw_cfg_dma_access *>(static_cast<uintptr_t>(descriptor));
  uint32_t control = __builtin_bswap32(d->control);
  uint32_t length = __builtin_bswap32(d->length);
  auto *buf = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(__builtin_bswap64(d->address)));
  // Recorded before the outcome is known, so failed transfers are listed too.
  transfers.push_back({control, length, _item});

  // An absent item reads as zeros, as does what lies behind an item's end.
  Item none;
  auto it = items.find(_item);
  Item &item = it != items.end() ? it->second : none;
  bool error = fail;
  if (!error && control == Read)
    for (uint32_t i = 0; i < length; ++i)
      buf[i] = _offset + i < item.data.size() ? item.data[_offset + i] : 0;
  else if (!error && control == Write)
    {
      error = !item.writable || _offset + length > item.data.size();
      if (!error)
        std::memcpy(item.data.data() + _offset, buf, length);
    }
  // A skip does nothing but this step.
  _offset += length;
  d->control = __builtin_bswap32(error ? uint32_t{Error} : 0);
}
