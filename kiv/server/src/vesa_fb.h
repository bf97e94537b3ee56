// The frame buffer the boot loader found, offered through the
// graphics-output protocol: one static buffer, a dataspace over the video
// memory, and one view over the whole screen; no drawing and no mode
// changes. Registered in the root name space as "vesa".
#pragma once

#include <stdint.h>

#include <zv/boot_info.h>
#include <zv/goos_protocol.h>

#include "server_object.h"

namespace Kiv {

class Dataspace_static;

class Vesa_fb : public Server_object
{
public:
  // Maps the video memory the boot information describes; without
  // frame-buffer records, or when that fails (with a message), the
  // object stays without buffer and is not offered.
  explicit Vesa_fb(zvutil_zvmod_info const *mbi);

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;

  // Redrawing is left to the display: -38.
  long refresh() const;

  Dataspace_static *buffer() const { return _buffer; }
  uint32_t buffer_cap() const { return _buffer_cap; }
  Zv::Goos::Screen_info const &screen() const { return _screen; }
  Zv::Goos::View_info const &view() const { return _view; }

  // Built once, by start-up.
  static Vesa_fb &instance(zvutil_zvmod_info const *mbi);

private:
  // The window in the own space for size bytes of video memory, 2 MB
  // aligned; 0 when none can be had.
  static uint32_t window(uint64_t size);
  bool map_video_memory(zvutil_mb_vbe_ctrl_t const *ctrl, zvutil_mb_vbe_mode_t const *mode);

  Dataspace_static *_buffer = nullptr;
  uint32_t _buffer_cap = ZV_INVALID_CAP;
  Zv::Goos::Screen_info _screen{};
  Zv::Goos::View_info _view{};
};

}
