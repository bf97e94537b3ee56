// The part of every interrupt consumer that a chip sees: the hit handler
// run when its pin fires, the chip and pin it is attached to and the wish
// to have the pin unmasked. A detached line names the detached-line chip.
#pragma once

#include "irq_chip.h"
#include "spin_lock.h"
#include "types.h"

class Irq_line
{
public:
  // Called as handler(line, 0) when the pin fires or the line is triggered.
  typedef void (*Hit_handler)(Irq_line *line, Mword arg);

  // State word.
  enum : Mword
  {
    Enabled = 1,                  // the line wants its pin unmasked
    User = 2,                     // an IRQ object's line: user level may mask it
  };

  // The chip asks for the handler that fits its trigger mode.
  virtual void select_hit_handler(bool is_edge) = 0;

  // Detached, with hit handler h.
  explicit constexpr Irq_line(Hit_handler h) : _hit(h), _chip(&Soft_irq_chip::detached) {}

  void hit() { _hit(this, 0); }
  Hit_handler hit_handler() const { return _hit; }
  void set_hit_handler(Hit_handler h) { _hit = h; }

  Irq_chip *chip() const { return _chip; }
  Mword pin() const { return _pin; }
  // Only chips call this, when they attach or detach the line.
  void set_chip(Irq_chip *chip, Mword pin)
  {
    _chip = chip;
    _pin = pin;
  }

  bool enabled() const { return __atomic_load_n(&_state, __ATOMIC_RELAXED) & Enabled; }
  // Set and clear the enable bit; both answer whether it was set before.
  bool set_enabled() { return __atomic_fetch_or(&_state, Mword(Enabled), __ATOMIC_SEQ_CST) & Enabled; }
  bool clear_enabled() { return __atomic_fetch_and(&_state, ~Mword(Enabled), __ATOMIC_SEQ_CST) & Enabled; }
  // Set when the interrupt controller object attaches the line for user
  // level; the kernel's own lines never have it.
  bool is_user() const { return __atomic_load_n(&_state, __ATOMIC_RELAXED) & User; }
  void mark_user() { __atomic_fetch_or(&_state, Mword(User), __ATOMIC_SEQ_CST); }
  Mword flags() const { return __atomic_load_n(&_state, __ATOMIC_RELAXED); }

  // Mask and unmask through the chip, keeping the enable bit in step.
  void mask();
  void unmask();
  void ack();

  // Guards attach and detach of the line.
  Spin_lock &lock() { return _lock; }

protected:
  // Lines are parts of objects that have their own end; none is destroyed
  // through this base, so static lines need no exit-time destructor.
  ~Irq_line() = default;

private:
  Hit_handler _hit;
  Irq_chip *_chip;
  Mword _pin = 0;
  Mword _state = 0;
  Spin_lock _lock;
};

// A line that needs nothing but its hit handler: per-CPU IPIs, the tick.
class Irq_line_simple : public Irq_line
{
public:
  using Irq_line::Irq_line;
  void select_hit_handler(bool) override {}
};
