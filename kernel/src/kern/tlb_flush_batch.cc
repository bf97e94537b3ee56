#include "tlb_flush_batch.h"

#include "mem_space.h"

void Tlb_flush_batch::add(Mem_space *s)
{
  Group &g = _g[s->kind() == 2];
  for (unsigned i = 0; i < g.used; ++i)
    if (g.slot[i] == s)
      return;
  if (g.used == Slots)
    {
      g.full = true;
      return;
    }
  // A space that its destructor empties (mapped into after its deletion
  // began) must not come back to life here: its entries go now, while the
  // caller's frame lock keeps it.
  if (!s->get_unless_dead())
    {
      s->tlb_flush();
      return;
    }
  g.slot[g.used++] = s;
}

void Tlb_flush_batch::run_groups()
{
  for (unsigned k = 0; k < 2; ++k)
    {
      Group &g = _g[k];
      if (!g.used)
        continue;
      if (!g.full)
        {
          for (unsigned i = 0; i < g.used; ++i)
            g.slot[i]->tlb_flush();
        }
      else if (k == 0)
        // The per-CPU and global flush hooks are set up empty and nothing
        // adds to them.
        Mem_space::tlb_flush_all_guests();

      // The group is empty again before a deletion runs.
      unsigned const n = g.used;
      Mem_space *spaces[Slots];
      for (unsigned i = 0; i < n; ++i)
        spaces[i] = g.slot[i];
      g.used = 0;
      g.full = false;
      for (unsigned i = 0; i < n; ++i)
        if (spaces[i]->dec_ref() == 0)
          delete spaces[i];
    }
}
