/*
 * Maps the boot loader's frame buffer into the own address space, wraps it in a dataspace and
 * answers graphics-output requests about it. The constructor runs map_video_memory, which picks an
 * address with window, maps the memory and fills _screen and _view. Only when that succeeds is the
 * object registered and entered in the name space. From then on dispatch copies these two records
 * into replies or hands out the buffer capability; it changes no state of the object.
 */
#include "vesa_fb.h"

#include <string.h>

#include <zv/error_codes.h>
#include <zv/map_item.h>
#include <zv/protocols.h>

#include "basic_ostream.h"
#include "dataspace_static.h"
#include "meta_protocol.h"
#include "name_space.h"
#include "object_pool.h"
#include "page_alloc.h"
#include "pages.h"
#include "startup.h"
#include "tessel0_client.h"
#include "type_info.h"

namespace Kiv {

namespace {

constinit Zv::Type_info const goos_type{&typeid(Orvu::Video::Goos), nullptr, 0, ZV_PROTO_GOOS};

enum : uint32_t
{
  // 2 MB, the unit in which the video memory is aligned and mapped.
  Block = 1 << 21,
  Video_flags = 0x16,                   // read, write, cached
  Entry_flags = 0x800,
};

// Kept 64 bits wide so that ~Block_mask preserves the upper half of a 64-bit address; a 32-bit
// mask would clear it. Where 32 bits are wanted, the code casts the mask first.
enum : uint64_t { Block_mask = Block - 1 };

// The words each operation reads.
constexpr unsigned need[] = {1, 2, 2, 1, 2, 2, 2, 14, 4, 6, 5};

}

uint32_t Vesa_fb::window(uint64_t size)
{
  // Above the RAM, where the own space has nothing.
  uint64_t const above = (Pages::max_addr + Block_mask) & ~Block_mask;
  // Nothing is reserved here, so a second call would yield the same address; this relies on the
  // object being built once. The extra Block keeps more than 2 MB unused below the end of user
  // space.
  if (above + Block + size < uint64_t(user_space_end))
    return uint32_t(above);
  // The caller passes multiples of 2 MB and later narrows size to 32 bits. 0xffe00000 still fits;
  // 4 GB would become 0 and is refused.
  if (size > ~uint32_t(Block_mask))
    return 0;
  // Pages taken from the allocator for good: the video memory replaces
  // their mappings.
  return uint32_t(reinterpret_cast<uintptr_t>(Page_alloc::instance().alloc(size, Block)));
}

bool Vesa_fb::map_video_memory(zvutil_mb_vbe_ctrl_t const *ctrl, zvutil_mb_vbe_mode_t const *mode)
{
  // The upper half of the address comes from reserved1. The mapping call takes 32-bit addresses,
  // so a base at or above 4 GB has to fail here rather than be cut off.
  uint64_t const base = mode->phys_base | uint64_t(mode->reserved1) << 32;
  if (base >> 32)
    {
      Zv::cerr << "VESA video memory outside of mappable range\n";
      return false;
    }
  // Mapping starts at the 2 MB boundary below the frame buffer. With base 0xfd100000 and 16 MB of
  // memory, offset is 0x100000 and size is 0x1100000 rounded up to 0x1200000, so the tail is still
  // covered.
  uint32_t const offset = uint32_t(base & Block_mask);
  uint64_t const size = (offset + uint64_t(ctrl->total_memory) * 0x10000 + Block_mask) & ~Block_mask;

  uint32_t const win = window(size);
  if (!win)
    {
      Zv::cerr << "Failed to get memory for VESA video memory\n";
      return false;
    }
  // A window taken from the allocator is not given back after a failed
  // map: some of it may show video memory already.
  switch (tessel0_map_iomem(ZV_BASE_PAGER_CAP, uint32_t(base) & ~uint32_t(Block_mask), win,
                            uint32_t(size), true))
    {
    // The failure codes differ only in their message: each returns false before _buffer is set.
    case 0:
      break;
    case -3:
      Zv::cerr << "No fpage received\n";
      return false;
    case -2:
      Zv::cerr << "IPC error mapping video memory\n";
      return false;
    default:
      Zv::cerr << "Failed to map VESA video memory\n";
      return false;
    }

  // The dataspace begins at the aligned base, not at the first pixel; clients have to add the
  // view's buffer_offset.
  _buffer = new Dataspace_static(win, base & ~Block_mask, uint32_t(size), Video_flags, 12);
  _buffer_cap = Object_pool::instance().register_server_object(_buffer);

  // Bytes per pixel are rounded up: 15 bits give 2, 32 bits give 4.
  Zv::Goos::Pixel_info const px{
    mode->red_mask_size, mode->red_field_position, mode->green_mask_size,
    mode->green_field_position, mode->blue_mask_size, mode->blue_field_position, {},
    uint8_t((mode->bits_per_pixel + 7) >> 3), {}};
  _screen.width = mode->x_resolution;
  _screen.height = mode->y_resolution;
  _screen.flags = 1;
  _screen.pixel = px;
  _view.width = mode->x_resolution;
  _view.height = mode->y_resolution;
  _view.buffer_offset = offset;
  _view.bytes_per_line = mode->bytes_per_scanline;
  _view.pixel = px;
  return true;
}

Vesa_fb::Vesa_fb(zvutil_zvmod_info const *mbi)
{
  // Both records are needed: the control record gives the memory size, the mode record the address
  // and layout.
  if (!mbi->vbe_ctrl_info || !mbi->vbe_mode_info)
    return;
  auto const *ctrl = reinterpret_cast<zvutil_mb_vbe_ctrl_t const *>(uintptr_t(mbi->vbe_ctrl_info));
  auto const *mode = reinterpret_cast<zvutil_mb_vbe_mode_t const *>(uintptr_t(mbi->vbe_mode_info));
  if (!map_video_memory(ctrl, mode))
    return;

  uint32_t const sel = Object_pool::instance().register_server_object(this);
  root_name_space().add_static_entry("vesa", Entry_flags, this);
  Zv::cout << "  VESAFB: [C:" << Zv::hex << sel << "][C:" << _buffer_cap << "] @"
           << (mode->phys_base | uint64_t(mode->reserved1) << 32) << " (size=" << Zv::dec
           << uint32_t(ctrl->total_memory) * 0x10000 << ")\n";
}

Vesa_fb &Vesa_fb::instance(zvutil_zvmod_info const *mbi)
{
  // The argument counts only on the first call; later calls return the same object and ignore it.
  // The object is never deleted.
  static Vesa_fb *fb = new Vesa_fb(mbi);
  return *fb;
}

long Vesa_fb::refresh() const { return -ZV_ENOSYS; }

Zv::Msg_tag Vesa_fb::dispatch(Zv::Msg_tag tag, uint32_t, Zv::Utcb *u)
{
  switch (tag.label())
    {
    case ZV_PROTO_GOOS:
      break;
    case ZV_PROTO_META:
      return meta_dispatch(goos_type, tag, u);
    default:
      return error_reply(-ZV_EBADPROTO);
    }
  if (long e = check_request(tag))
    return error_reply(e);
  uint32_t const op = u->values[0];
  // An operation beyond the table skips the length test and ends in the default case. One inside
  // it must bring its words even if the switch doesn't handle it: operation 7 with 13 words is too
  // short, with 14 it is unsupported.
  if (op < sizeof(need) / sizeof(need[0]) && tag.words() < need[op])
    return error_reply(-ZV_EMSGTOOSHORT);

  switch (op)
    {
    case Zv::Goos::Op_info:
      memcpy(u->values, &_screen, sizeof(_screen));
      return Zv::Msg_tag(0, sizeof(_screen) / 4, 0, 0);
    case Zv::Goos::Op_get_static_buffer:
      if (u->values[1] != 0)
        return error_reply(-ZV_ERANGE);
      // Read and write; without a buffer an item without rights.
      Zv::Map_item::obj(_buffer_cap, _buffer ? unsigned(ZV_CAP_FPAGE_RW) : 0U).put(u, 0);
      return Zv::Msg_tag(0, 0, 1, 0);
    case Zv::Goos::Op_view_info:
      if (u->values[1] != 0)
        return error_reply(-ZV_ERANGE);
      // The reply overwrites the request words, so the view index has to be tested before this
      // copy.
      memcpy(u->values, &_view, sizeof(_view));
      return Zv::Msg_tag(0, sizeof(_view) / 4, 0, 0);
    case Zv::Goos::Op_view_refresh:
      return error_reply(u->values[1] != 0 ? -ZV_ERANGE : refresh());
    case Zv::Goos::Op_refresh:
      return error_reply(refresh());
    default:
      return error_reply(-ZV_ENOSYS);
    }
}

}
