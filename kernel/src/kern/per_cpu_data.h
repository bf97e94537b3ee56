// Objects that exist once per CPU. The section of per-CPU data is CPU 0's
// copy; every other CPU (and CPU number 16, which stands for none) gets a
// copy of the same size at run time, built by registered constructors.
#pragma once

#include <new>

#include "cpu_number.h"
#include "types.h"

#define DEFINE_PER_CPU __attribute__((section(".per_cpu.data")))

class Per_cpu_data
{
public:
  enum { Max_areas = Cpu_number::Max_cpus + 1, Max_ctors = 28 };
  typedef void (*Ctor)(void *obj, unsigned cpu);

  static void reset_offsets();
  static bool alloc(unsigned cpu);
  static Smword offset(unsigned cpu) { return _offsets[cpu]; }
  static bool valid(unsigned cpu) { return cpu < Max_areas && _offsets[cpu] != -1; }

  static void register_ctor(unsigned *count, Ctor f, void *obj);
  // Constructors registered during stage 2 are the early ones.
  static void set_early_ctors() { _early_ctors = _num_ctors; }
  static void run_early_ctors(unsigned cpu);
  static void run_late_ctors(unsigned cpu);
  static unsigned num_ctors() { return _num_ctors; }

  static unsigned _num_ctors;

private:
  struct Ctor_record { Ctor f; void *obj; };
  static Smword _offsets[Max_areas];
  static Ctor_record _ctors[Max_ctors];
  static unsigned _early_ctors;
};

// One T per CPU; the object itself is CPU 0's.
template<typename T>
class Per_cpu
{
public:
  template<typename... A>
  constexpr Per_cpu(A &&... a) : _o(a...) {}

  T &cpu(unsigned n)
  { return *reinterpret_cast<T *>(reinterpret_cast<char *>(&_o) + Per_cpu_data::offset(n)); }
  T const &cpu(unsigned n) const
  { return *reinterpret_cast<T const *>(reinterpret_cast<char const *>(&_o) + Per_cpu_data::offset(n)); }

  // Registers a constructor that builds the object of another CPU as a
  // copy of T constructed from the same arguments.
  void register_default_ctor()
  {
    Per_cpu_data::register_ctor(&Per_cpu_data::_num_ctors,
                                [](void *obj, unsigned n) {
                                  new (reinterpret_cast<char *>(obj) + Per_cpu_data::offset(n)) T();
                                }, &_o);
  }

private:
  T _o;
};
