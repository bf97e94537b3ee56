// Unit tests: a pin-table chip whose pin operations are recorded as text
// ("mask 3", "unmask 27@1" for CPU 1's copy of a pin), and a line that
// records its hits and the handler choices of its chip. Pins from
// edge_from on are edge triggered.
#pragma once

#include <string>
#include <vector>

#include "irq_chip.h"
#include "irq_line.h"

struct Recording_chip : Pin_table_chip
{
  Recording_chip(Mword nr, Mword nr_percpu, Mword edge_from = 8)
  : edge_from(edge_from), table(table_size(nr, nr_percpu) / sizeof(void *))
  { init_pins(nr, nr_percpu, table.data()); }

  void op(char const *what, Mword pin, unsigned cpu = ~0U)
  {
    ops.push_back(std::string(what) + " " + std::to_string(pin)
                  + (cpu == ~0U ? "" : "@" + std::to_string(cpu)));
  }

  void mask(Mword pin) override { op("mask", pin); }
  void mask_percpu(unsigned cpu, Mword pin) override { op("mask", pin, cpu); }
  void unmask(Mword pin) override { op("unmask", pin); }
  void unmask_percpu(unsigned cpu, Mword pin) override { op("unmask", pin, cpu); }
  void ack(Mword pin) override { op("ack", pin); }
  void mask_and_ack(Mword pin) override { op("mask_and_ack", pin); }
  int set_mode(Mword pin, Mode m) override
  {
    op(("mode" + std::to_string(m.raw)).c_str(), pin);
    return 0;
  }
  int set_mode_percpu(unsigned cpu, Mword pin, Mode m) override
  {
    op(("mode" + std::to_string(m.raw)).c_str(), pin, cpu);
    return 0;
  }
  bool is_edge_triggered(Mword pin) const override { return pin >= edge_from; }
  void set_cpu(Mword pin, unsigned cpu) override { op("set_cpu", pin, cpu); }
  char const *chip_name() const override { return "Recording"; }

  Mword edge_from;
  std::vector<Irq_line *> table;
  std::vector<std::string> ops;
};

struct Recording_line : Irq_line
{
  Recording_line() : Irq_line([](Irq_line *l, Mword arg) {
    static_cast<Recording_line *>(l)->hits.push_back(arg);
  }) {}
  void select_hit_handler(bool is_edge) override { edge_choices.push_back(is_edge); }

  std::vector<Mword> hits;
  std::vector<bool> edge_choices;
};
