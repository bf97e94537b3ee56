// The virtual log: the first programs write text to the kernel console
// through it and read the keys typed there (protocol -13). Its one
// software pin (ICU protocol, label -1) fires when keys arrive. The flag
// words take the terminal-interface bit values; only the bits below act.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "kobject.h"
#include "kobject_helper.h"
#include "one_pin_chip.h"
#include "types.h"

class Vlog : public Kobject_h<Vlog>, public One_pin_chip
{
public:
  enum : long { Protocol = -13 };
  enum : Mword { Op_write = 0, Op_set_attr = 2, Op_get_attr = 3 };
  enum : Mword
  {
    // input
    Inlcr = 0x40, Igncr = 0x80, Icrnl = 0x100,
    // output
    Onlcr = 0x4, Ocrnl = 0x8, Onlret = 0x20,
    // local
    Echo = 0x8,
  };
  enum : Mword { Max_write = 244, Max_read = 248, Read_empty = 0x80000000 };

  static Kobject_type const Type;      // "Vlog"

  // Hands the key ring its bound line and enters the initial objects.
  Vlog();
  ~Vlog() override;
  // The object is static: its deleting destructor frees nothing.
  void operator delete(void *) {}

  Kobject_type const *kobject_type() const override { return &Type; }
  Zv::Msg_tag kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                      Zv::Utcb *out);

  Mword iflags() const { return _iflags; }
  Mword oflags() const { return _oflags; }
  Mword lflags() const { return _lflags; }

  // Start-up: the kernel's one virtual log.
  static void init();
  static Vlog *log();

private:
  void write(Zv::Utcb const *in);
  Zv::Msg_tag set_attr(Zv::Utcb const *in);
  Zv::Msg_tag read(Mword rights, Zv::Utcb const *in, Zv::Utcb *out);

  Mword _iflags = Icrnl;
  Mword _oflags = Onlcr;
  Mword _lflags = Echo;
};
