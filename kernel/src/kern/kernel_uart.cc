/*
 * Sets up a PL011 UART from the boot options, puts it behind a filter on the kernel console and
 * lets its receive interrupt trigger the key check. init builds the object and must run before
 * setup, which is called again on resume and then keeps the existing driver object. The objects
 * live in static storage, guarded by two flags: instance() and driver() assert theirs, while the
 * console calls test for the driver first and do without it.
 */
#include "kernel_uart.h"

#include <new>

#include <uart_pl011.h>

#include "config.h"
#include "cpu_number.h"
#include "filter_console.h"
#include "irq_chip.h"
#include "irq_line.h"
#include "irq_mgr.h"
#include "jdb_hook.h"
#include "kassert.h"
#include "kernel_console.h"
#include "kmem.h"
#include "koptions.h"
#include "panic.h"
#include "uart_regs.h"
#include "vkey.h"

constinit Kernel_uart::Serial_esc Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_off;
constinit bool Kernel_uart::esc_key_check = false;
constinit bool Kernel_uart::_constructed = false;
constinit bool Kernel_uart::_driver_constructed = false;
constinit Pm_object *Pm_object::_boot_cpu_list = nullptr;

namespace {

// Static objects without constant constructors: built in place by init and
// setup.
alignas(Kernel_uart) char uart_storage[sizeof(Kernel_uart)];
alignas(Zv::Uart_pl011) char driver_storage[sizeof(Zv::Uart_pl011)];
alignas(Filter_console) char filter_storage[sizeof(Filter_console)];
alignas(Uart_regs_native) char regs_storage[sizeof(Uart_regs_native)];
constinit Filter_console *uart_filter = nullptr;

// One buffer holds whichever of the four register classes the shift selects, so their sizes must
// agree.
static_assert(sizeof(Uart_regs_16) == sizeof(regs_storage)
              && sizeof(Uart_regs_32) == sizeof(regs_storage)
              && sizeof(Uart_regs_64) == sizeof(regs_storage));

Zv::Io_register_block *mmio_regs(Unsigned64 base, unsigned shift)
{
  Address phys = base;
  // Maps only up to the end of the page that holds the base: with 4096-byte pages, a base ending
  // in 0x040 gives 0xfc0 bytes.
  Address virt = Kmem::map_mmio(phys, Config::PAGE_SIZE - (phys & (Config::PAGE_SIZE - 1)));
  switch (shift)
    {
    case 0: return new (regs_storage) Uart_regs_native(virt, 0);
    case 1: return new (regs_storage) Uart_regs_16(virt, 1);
    case 2: return new (regs_storage) Uart_regs_32(virt, 2);
    case 3: return new (regs_storage) Uart_regs_64(virt, 3);
    default: panic("UART: illegal reg shift value: %d", shift);
    }
}

}

// A console whose device is gone (a failed resume) takes text and has
// nothing to read.
int Uart_console::write(char const *text, size_t len)
{
  // Reports all text as taken. A result of 0 would make a caller such as write_run repeat the
  // write forever.
  if (!Kernel_uart::driver_constructed())
    return len;
  return Kernel_uart::driver()->write(text, len, true);
}

int Uart_console::getchar(bool blocking)
{
  if (!Kernel_uart::driver_constructed())
    return -1;
  return Kernel_uart::driver()->get_char(blocking);
}

int Uart_console::char_avail() const
{
  if (!Kernel_uart::driver_constructed())
    return -1;
  return Kernel_uart::driver()->char_avail();
}

void Pm_object::register_pm(unsigned cpu)
{
  // Linking an object twice would damage the list; if it were already at the head, its next
  // pointer would point to itself.
  assert(!_pm_linked);
  assert(cpu == Cpu_number::boot_cpu());
  _pm_next = _boot_cpu_list;
  _boot_cpu_list = this;
  _pm_linked = true;
}

Pm_object *Pm_object::pm_list(unsigned cpu)
{ return cpu == Cpu_number::boot_cpu() ? _boot_cpu_list : nullptr; }

Kernel_uart *Kernel_uart::instance()
{
  assert(_constructed);
  return reinterpret_cast<Kernel_uart *>(uart_storage);
}

Zv::Uart *Kernel_uart::driver()
{
  assert(_driver_constructed);
  return reinterpret_cast<Zv::Uart_pl011 *>(driver_storage);
}

Console *Kernel_uart::filter() { return uart_filter; }

void Kernel_uart::init(unsigned mode)
{
  using namespace Zv_kernel_options;
  // I/O-port UARTs are set up first thing, all others in stage 1.
  bool ioport = Koptions::o()->uart.access_type == Uart_type_ioport;
  // Each mode leaves the other's devices alone, so calling init once with mode 0 and once with
  // mode 1 sets up the UART at most once.
  if (ioport != (mode == 0))
    return;
  if (Koptions::flag(F_noserial))
    return;

  assert(!_constructed);
  Kernel_uart *k = new (uart_storage) Kernel_uart();
  _constructed = true;
  // The result is not used: without a driver the console is registered all the same, accepts text
  // and has nothing to read.
  setup();
  k->register_pm(Cpu_number::boot_cpu());

  uart_filter = new (filter_storage)
    Filter_console(k, 10, Inenabled | Outenabled | (k->state() & Failed));
  Kernel_console::console()->register_console(uart_filter, 0);
}

bool Kernel_uart::setup()
{
  using namespace Zv_kernel_options;
  auto const &u = Koptions::o()->uart;
  unsigned baud = Koptions::flag(F_uart_baud) ? u.baud : 115200;
  // Without F_uart_base no registers are mapped, and this default only appears in the message
  // below, as 0x0003.
  Unsigned64 base = Koptions::flag(F_uart_base) ? u.base_address : 3;
  int irq = Koptions::flag(F_uart_irq) ? u.irqno : -1;

  Zv::Io_register_block *regs = nullptr;
  if (Koptions::flag(F_uart_base))
    switch (u.access_type)
      {
      case Uart_type_ioport:
        panic("cannot use IO-Port based uart\n");
      case Uart_type_mmio:
        regs = mmio_regs(base, u.reg_shift);
        break;
      default:
        break;
      }

  if (!regs)
    {
      Libc_backend::locked_printf("Comport/base 0x%04llx is not accepted by the uart driver!\n",
                                  base);
      return false;
    }

  Kernel_uart *k = instance();
  k->_irq = irq;
  // A resume finds the driver already built and only restarts it on the registers mapped above.
  if (!_driver_constructed)
    {
      new (driver_storage) Zv::Uart_pl011(u.base_baud);
      _driver_constructed = true;
    }
  if (driver()->startup(regs))
    k->_state |= Inenabled | Outenabled;
  if (!driver()->change_mode(3, baud))
    panic("Something is wrong with the baud rate (%u)!\n", baud);
  return true;
}

namespace {

constinit Irq_line_simple rx_line(Kernel_uart::rx_irq);

}

int Kernel_uart::setup_rx_irq()
{
  if (!Irq_mgr::mgr || instance()->irq() < 0)
    return 0;
  Irq_mgr::Chip_pin cp = Irq_mgr::mgr->chip_pin(Irq_mgr::mgr->translate(instance()->irq()));
  if (!cp.chip || !cp.chip->attach(&rx_line, cp.pin, true))
    return 0;
  cp.chip->set_cpu(cp.pin, 0);
  if (!rx_line.set_enabled())
    cp.chip->unmask(cp.pin);
  // Comes last, so that the handler is attached and the pin's CPU is set before the UART may raise
  // its first receive interrupt.
  enable_rx_irq();
  return 1;
}

void Kernel_uart::rx_irq(Irq_line *line, Mword)
{
  // The device is acknowledged before the interrupt chip.
  irq_ack();
  Irq_chip *chip = line->chip();
  if (line->clear_enabled())
    chip->mask_and_ack(line->pin());
  else
    chip->ack(line->pin());
  // The line is enabled again before the keys are read, so a debugger entered below does not run
  // with it left disabled.
  if (!line->set_enabled())
    chip->unmask(line->pin());
  if (!Vkey::check())
    enter_debugger("IRQ ENTRY");
}

void Kernel_uart::serial_esc_setup()
{
  if (!_constructed || instance()->failed())
    return;

  // The interrupt mode falls back to Serial_esc_noirq when there is no interrupt number or the
  // attach fails, and then runs into the second test. With irq -1, both "not supported" and the
  // slow timer message are printed; after a successful attach the mode stays and the function
  // returns at once.
  if (serial_esc_mode == Serial_esc_irq)
    {
      int irq = instance()->irq();
      if (irq == -1)
        {
          Libc_backend::locked_printf("SERIAL ESC: not supported\n");
          serial_esc_mode = Serial_esc_noirq;
        }
      else if (setup_rx_irq())
        {
          Libc_backend::locked_printf("SERIAL ESC: allocated IRQ %d for serial uart\n"
                                      "Not using serial hack in slow timer handler.\n", irq);
          return;
        }
      else
        serial_esc_mode = Serial_esc_noirq;
    }

  if (serial_esc_mode == Serial_esc_noirq)
    Libc_backend::locked_printf("SERIAL ESC: No IRQ for specified uart port.\n"
                                "Using serial hack in slow timer handler.\n");
}

void Kernel_uart::direct_write(char const *text, size_t len)
{
  // Passes the UART itself to write_to, so neither the back end's console nor Console_line is
  // involved, and no output lock is taken.
  if (_driver_constructed)
    Libc_backend::write_to(instance(), text, len);
}

void Kernel_uart::pm_suspend(unsigned cpu)
{
  assert(cpu == Cpu_number::boot_cpu());
  // The console state is cleared before the receive interrupt is turned off; resume goes the other
  // way and ends with the interrupt.
  state(0);
  if (serial_esc_mode != Serial_esc_noirq)
    disable_rx_irq();
}

void Kernel_uart::pm_resume(unsigned cpu)
{
  assert(cpu == Cpu_number::boot_cpu());
  // The UART is programmed first, since its settings may not have survived the suspend; input,
  // output and the receive interrupt are enabled only after that.
  setup();
  state(Inenabled | Outenabled);
  if (serial_esc_mode != Serial_esc_noirq)
    enable_rx_irq();
}
