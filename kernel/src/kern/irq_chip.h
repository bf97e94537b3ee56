// Interrupt sources: a chip has numbered pins that it masks, unmasks,
// acknowledges and configures one at a time; lines attach to the pins.
#pragma once

#include "cpu_number.h"
#include "types.h"

class Irq_line;

class Irq_chip
{
public:
  // Trigger-mode word: bit 0 asks for a change, bits 1-3 the trigger.
  struct Mode
  {
    enum : unsigned { Edge = 0, Level = 1 };
    Mword raw;

    constexpr Mode(Mword m) : raw(m) {}
    static constexpr Mode edge() { return Mode(1); }
    static constexpr Mode level() { return Mode(3); }
    constexpr bool set() const { return raw & 1; }
    constexpr unsigned trigger() const { return (raw >> 1) & 7; }
  };

  enum : int { E_inval = -22 };

  virtual void mask(Mword pin) = 0;
  virtual void mask_percpu(unsigned cpu, Mword pin);
  virtual void unmask(Mword pin) = 0;
  virtual void unmask_percpu(unsigned cpu, Mword pin);
  virtual void ack(Mword pin) = 0;
  virtual void mask_and_ack(Mword pin) = 0;
  // 0, or a negative error.
  virtual int set_mode(Mword pin, Mode mode) = 0;
  virtual int set_mode_percpu(unsigned cpu, Mword pin, Mode mode);
  virtual bool is_edge_triggered(Mword pin) const = 0;
  virtual void set_cpu(Mword pin, unsigned cpu) = 0;
  virtual void detach_irq(Irq_line *line) = 0;
  virtual char const *chip_name() const = 0;

protected:
  constexpr Irq_chip() = default;
  // Chips live until the machine stops: static chips must not need an
  // exit-time destructor.
  ~Irq_chip() = default;
};

// A chip without hardware: every operation does nothing. Its static
// instance is the chip of every detached line.
class Soft_irq_chip : public Irq_chip
{
public:
  constexpr Soft_irq_chip() = default;

  void mask(Mword) override {}
  void unmask(Mword) override {}
  void ack(Mword) override {}
  void mask_and_ack(Mword) override {}
  int set_mode(Mword, Mode) override { return 0; }
  bool is_edge_triggered(Mword) const override { return true; }
  void set_cpu(Mword, unsigned) override {}
  // The line goes back to the detached-line chip, pin 0.
  void detach_irq(Irq_line *line) override;
  char const *chip_name() const override { return "Soft"; }

  static Soft_irq_chip detached;
};

// A chip with a table of its attached lines. Pins below nr_percpu() exist
// once per CPU (the GIC's SGIs and PPIs): each CPU number has its own row
// of them, so that every CPU binds its own lines there.
class Pin_table_chip : public Irq_chip
{
public:
  enum : unsigned { Cpu_rows = Cpu_number::Max_cpus + 1 };   // and the one for none

  // Pin below the count and free: reserved from now on (attach refuses it).
  virtual bool reserve(Mword pin);
  // Attaches line at pin; false for a pin out of range, reserved or held
  // by another line. With init the hit handler follows the pin's trigger
  // mode and the pin is unmasked or masked as the line's enable bit says.
  // Per-CPU pins use the boot CPU's row here; chips that know the current
  // CPU refine attach and irq.
  virtual bool attach(Irq_line *line, Mword pin, bool init);
  // The attached line, null when none or out of range.
  virtual Irq_line *irq(Mword pin) const;
  virtual Mword nr_irqs() const { return _nr; }

  // Masks the pin (a per-CPU pin: the calling CPU's copy) and frees its
  // entries that hold the line (every row of a per-CPU pin); the line goes
  // to the detached-line chip.
  void detach_irq(Irq_line *line) override;

  Mword nr_percpu() const { return _nr_percpu; }
  bool is_percpu(Mword pin) const { return pin < _nr_percpu; }
  // A per-CPU pin in cpu's row. One line may hold the same pin in several
  // rows (a line shared by all CPUs); attaching it again in a row where it
  // is already is no error.
  bool attach_percpu(unsigned cpu, Irq_line *line, Mword pin, bool init);
  Irq_line *irq_percpu(unsigned cpu, Mword pin) const;

  // Bytes of table for nr pins, the first nr_percpu of them per CPU.
  static constexpr size_t table_size(Mword nr, Mword nr_percpu)
  { return ((nr - nr_percpu) + nr_percpu * Cpu_rows) * sizeof(Irq_line *); }

protected:
  constexpr Pin_table_chip() = default;
  ~Pin_table_chip() = default;

  // Takes the zero-filled table (table_size bytes) for nr pins.
  void init_pins(Mword nr, Mword nr_percpu, void *table);
  // detach_irq without the mask: frees the line's entries, the line goes
  // to the detached-line chip.
  void release(Irq_line *line);

private:
  enum : Address { Free = 0, Reserved = 1 };

  Irq_line **entry(unsigned cpu, Mword pin) const;
  bool attach_entry(Irq_line **e, unsigned cpu, Irq_line *line, Mword pin, bool init);
  static Irq_line *line_of(Irq_line *e)
  { return reinterpret_cast<Address>(e) == Reserved ? nullptr : e; }

  Mword _nr = 0;
  Irq_line **_lines = nullptr;       // pins nr_percpu and up
  Mword _nr_percpu = 0;
  Irq_line **_percpu = nullptr;      // Cpu_rows rows of nr_percpu pins
};
