// The kernel's console device: the UART that the boot loader describes in
// the kernel options, behind an escape-sequence filter on the kernel
// console. Typed characters reach the key ring through its receive
// interrupt or, without one, through the scheduling tick ("serial hack").
#pragma once

#include <uart_base.h>

#include "console.h"

class Irq_line;
class Irq_mgr;

// A console on the driver of the kernel UART.
class Uart_console : public Console
{
public:
  constexpr Uart_console() : Console(0) {}

  int write(char const *text, size_t len) override;
  int getchar(bool blocking = true) override;
  int char_avail() const override;
  Mword get_attributes() const override { return Uart | In | Out; }

  // The UART's interrupt number, -1 when none.
  int irq() const { return _irq; }

protected:
  int _irq = -1;
};

// A member of a CPU's power-management list, told before the CPU suspends
// and after it resumes. Nothing walks the lists yet, and only the boot CPU
// has one.
class Pm_object
{
public:
  virtual void pm_suspend(unsigned cpu) = 0;
  virtual void pm_resume(unsigned cpu) = 0;

  void register_pm(unsigned cpu);
  Pm_object *pm_next() const { return _pm_next; }
  static Pm_object *pm_list(unsigned cpu);

protected:
  constexpr Pm_object() = default;
  ~Pm_object() = default;

private:
  Pm_object *_pm_next = nullptr;
  bool _pm_linked = false;
  static Pm_object *_boot_cpu_list;
};

class Kernel_uart : public Uart_console, public Pm_object
{
public:
  // Serial-escape modes: off; the scheduling tick polls the console;
  // the receive interrupt is wanted.
  enum Serial_esc : int { Serial_esc_off = 0, Serial_esc_noirq = 1, Serial_esc_irq = 2 };

  // Mode 0 sets up an I/O-port UART, mode 1 (start-up stage 1) any other.
  static void init(unsigned mode);
  // Programs the UART from the kernel options (again on resume).
  static bool setup();
  // Start-up, after stage 1: serial escape through the receive interrupt,
  // or through the scheduling tick.
  static void serial_esc_setup();
  // Non-zero when the receive interrupt is attached.
  static int setup_rx_irq();
  // The receive interrupt: keys into the key ring; ESC alone enters the
  // debugger.
  static void rx_irq(Irq_line *line, Mword arg);

  static void enable_rx_irq() { driver()->enable_rx_irq(true); }
  static void disable_rx_irq() { driver()->enable_rx_irq(false); }
  static void irq_ack() { driver()->irq_ack(); }

  static Kernel_uart *instance();
  static bool constructed() { return _constructed; }
  static Zv::Uart *driver();
  static bool driver_constructed() { return _driver_constructed; }
  // The filter around the UART on the kernel console; null without UART.
  static Console *filter();

  // Last resort before the kernel console exists: straight to the driver
  // (line feeds as "\r\n"); nothing without a driver.
  static void direct_write(char const *text, size_t len);

  void pm_suspend(unsigned cpu) override;
  void pm_resume(unsigned cpu) override;

  static Serial_esc serial_esc_mode;
  // The escape-key check of the scheduling tick.
  static bool esc_key_check;

private:
  constexpr Kernel_uart() = default;

  static bool _constructed;
  static bool _driver_constructed;
};
