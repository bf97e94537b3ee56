// A dataspace: a memory object with a size, access flags and a
// granularity (the page shift), any of whose pages can be mapped into
// another task. Clients reach it through the dataspace protocol; region
// maps, DMA spaces, the boot file system and the program loader through
// the operations below.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "server_object.h"

namespace Kiv {

class Dataspace : public Server_object
{
public:
  enum : uint32_t
  {
    // Bits 0-3: rights as in a memory flexpage.
    F_x = 1, F_w = 2, F_r = 4, F_rights = 0xf,
    F_caching = 0x30,
    // The pages are counted in the page array.
    F_counted = 0x100,
  };

  // A flexpage of the dataspace's memory in the root task's space and the
  // offset of the asked byte inside it. A failure carries the error code
  // in the flexpage word and Failed as the offset.
  struct Fpage_info
  {
    enum : uint32_t { Failed = ~0U };

    uint32_t fpage;
    uint32_t offset;

    bool failed() const { return offset == Failed; }
    long error() const { return int32_t(fpage); }
    static Fpage_info error(long code) { return {uint32_t(code), Failed}; }
  };

  // Granularities beyond the 32-bit space do not exist.
  Dataspace(uint32_t size, uint32_t flags, unsigned page_shift)
  : _size(size), _flags(flags), _page_shift(uint8_t(page_shift))
  { assert(page_shift >= 12 && page_shift < 32); }

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
  unsigned buffer_demand() const override { return 1; }

  // The flexpage that holds the byte at offset, with the rights reduced
  // to rights & the flags; the block around the hot spot must lie in
  // [min & ~0xfff, max]. -34 at or beyond the rounded size. Page-by-page
  // dataspaces take the page on first touch and copy a shared page on a
  // write; they raise Zv::Out_of_memory when no page can be had.
  virtual Fpage_info map_info(uint32_t offset, unsigned rights, uint32_t hot_spot = 0,
                              uint32_t min = 0, uint32_t max = ~0U) = 0;
  // The root task's address of the byte at offset for access (F_r or
  // F_w) and the bytes that follow it contiguously; 0 or -34.
  virtual long address(uint32_t offset, unsigned access, uintptr_t *addr, size_t *avail) = 0;
  // Takes the pages of [offset, offset + size) ahead of use; rights are
  // the invoking capability's rights bits. 0 or the first error.
  virtual long allocate(uint32_t offset, uint32_t size, unsigned rights) = 0;
  // Whether the memory is not the dataspace's own (boot modules, the
  // kernel info page).
  virtual bool is_static() const = 0;
  // Clears [offset, offset + size), cut at the rounded size; 0 or -34.
  virtual long clear(uint32_t offset, uint32_t size);
  // The physical address of the byte at offset; size comes in as the
  // bytes wanted and goes out as the bytes contiguous from there. 0,
  // -34 beyond the size, -22 when there is no physical address.
  virtual long phys(uint32_t offset, uint64_t *addr, size_t *size) = 0;

  uint32_t size() const { return _size; }
  uint32_t flags() const { return _flags; }
  unsigned page_shift() const { return _page_shift; }
  uint64_t page_size() const { return uint64_t(1) << _page_shift; }
  // The size rounded up to whole pages of the dataspace; every offset
  // check uses it.
  uint64_t rounded_size() const { return (uint64_t(_size) + page_size() - 1) & ~(page_size() - 1); }

  // Copies min(size, what the destination has from dst_offset, what the
  // source has from src_offset) bytes from src into this dataspace, as
  // memmove does, sharing whole pages where both sides allow it; answers
  // the bytes copied, less when an address cannot be had.
  uint32_t copy(uint32_t dst_offset, Dataspace *src, uint32_t src_offset, uint32_t size);

  // The dataspace of this root task that a received typed item (its two
  // words) names as a local object reference, or null.
  static Dataspace *from_local_ref(uint32_t w0, uint32_t w1);

protected:
  // Revokes every mapping of the dataspace's memory from the other tasks.
  void unmap_all();

  uint32_t _size;
  uint32_t _flags;
  uint8_t _page_shift;

private:
  Zv::Msg_tag map(uint32_t label, Zv::Utcb *u);
  long copy_in(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u);
};

}
