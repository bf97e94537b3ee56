// A scheduler proxy: speaks the scheduler protocol to its client and
// forwards run-thread requests to the kernel's scheduler with the
// priority moved into a window [base, limit] and the CPUs cut down to an
// allowed set of online CPUs. It is also an interrupt controller with one
// interrupt, through which its client could hear of CPUs coming and going.
#pragma once

#include <stdint.h>

#include "cpu_set.h"
#include "h_list.h"
#include "sched_params.h"
#include "server_object.h"

namespace Kiv {

class Sched_proxy : public Server_object, public cxx::H_list_item_t<Sched_proxy>
{
public:
  enum : unsigned { Max_cpus = 32 };

  // Learns the online CPUs and joins the list of all proxies; no CPU is
  // allowed yet.
  Sched_proxy();
  ~Sched_proxy() override;

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
  unsigned buffer_demand() const override { return 1; }

  void set_priorities(uint32_t base, uint32_t limit) { _prio_base = base; _prio_limit = limit; }
  // CPU n allowed for bit n of the map.
  void set_allowed_cpus(uint32_t map);
  // Asks the kernel's scheduler for the online CPUs; a reply it cannot
  // read leaves the proxy as it was.
  void rescan_cpus();

  // The map bit of each group of 2^g CPUs from the set's offset, for the
  // CPUs that are online and allowed: 0, or -34 for an offset at or
  // beyond the CPU count.
  long info(uint32_t cpu_word, uint32_t *map) const;
  // What the kernel's scheduler is asked for: the priority moved into the
  // window, the CPUs into the effective set.
  Sched_params forwarded(Sched_params const &p) const;

  Cpu_set effective() const { return _effective; }
  uint32_t notification() const { return _notify; }
  // Triggers the client's IRQ when it bound one.
  void notify() const;

  static cxx::H_list<Sched_proxy> &all();

private:
  Zv::Msg_tag sched_dispatch(Zv::Msg_tag tag, Zv::Utcb *u);
  Zv::Msg_tag icu_dispatch(Zv::Msg_tag tag, Zv::Utcb *u);
  void update_effective() { _effective = Cpu_set::intersect(_online, _allowed); }
  // Gives up the client's IRQ.
  void drop_notification();

  Cpu_set _effective = {0, 0};
  Cpu_set _online = {0, 0};
  Cpu_set _allowed = {0, 0};
  uint32_t _cpu_count = 0;
  uint32_t _info_word = 0;              // the kernel's third info word
  uint32_t _prio_base = 0, _prio_limit = 0;
  uint32_t _notify;                     // the client's IRQ
};

}
