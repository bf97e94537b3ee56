#include "tlb_flush_batch.h"

#include "mem_space.h"

void Tlb_flush_batch::add(Mem_space *s)
{
  Group &g = _g[s->kind() == 2];
  g.empty = false;
  for (Mem_space *&e : g.slot)
    {
      if (e == s)
        return;
      if (!e)
        {
          e = s;
          s->inc_ref();
          return;
        }
    }
  g.full = true;
}

void Tlb_flush_batch::run()
{
  for (unsigned k = 0; k < 2; ++k)
    {
      Group &g = _g[k];
      if (g.empty)
        continue;
      if (!g.full)
        {
          for (Mem_space *s : g.slot)
            if (s)
              s->tlb_flush();
        }
      else if (k == 0)
        // The per-CPU and global flush hooks are set up empty and nothing
        // adds to them.
        Mem_space::tlb_flush_all_guests();

      for (Mem_space *&s : g.slot)
        {
          Mem_space *const sp = s;
          s = nullptr;
          if (sp && sp->dec_ref() == 0)
            delete sp;
        }
      g = Group();
    }
}
