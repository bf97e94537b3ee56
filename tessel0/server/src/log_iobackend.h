// The console stream's back end: text goes to the kernel log object in
// pieces of at most 244 bytes. The message registers are saved around
// it, so printing never disturbs a message being built or answered.
#pragma once

#include <zv/cap_selector.h>
#include "io_backend.h"
#include "ipc_layer.h"

class Log_iobackend : public Zv::IOBackend
{
public:
  enum : unsigned { Max_piece = 244, Log_cap = ZV_BASE_LOG_CAP };

  explicit Log_iobackend(Ipc_layer *ipc) : _ipc(ipc) {}

  void write(char const *text, int length) override;

  // One log message of at most Max_piece bytes, through the registers as
  // they are; false when the kernel answered with the error flag.
  static bool send_piece(Ipc_layer *ipc, char const *text, unsigned n);

private:
  Ipc_layer *_ipc;
};
