// Factories in the object viewer: the quota they have used and its limit.

#include "factory.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_setup.h"
#include "string_buffer.h"

namespace {

class Jdb_factory_handler : public Jdb_kobject_handler
{
public:
  Jdb_factory_handler() : Jdb_kobject_handler(&Factory::Type) {}

  // There is no detail view: the summary below is all that this handler prints for a factory.
  int show_kobject(Kobject *, int) override { return 1; }

  void show_kobject_short(String_buffer *b, Kobject *o, bool) override
  {
    Factory *f = dyn_cast<Factory>(o);
    if (!f)
      return;
    // The word from used() can carry the deletion mark besides the amount, so the mark is taken
    // out before the number is shown.
    Mword const used = f->used() & ~Mword(Ram_quota::Deletion_mark);
    b->printf(" c=%lu l=%lu", static_cast<unsigned long>(used),
              static_cast<unsigned long>(f->limit()));
  }
};

}

void Jdb_setup::factory_view()
{
  // Static because its address is registered and has to stay valid after this function returns.
  static Jdb_factory_handler h;
  Jdb_kobject::register_handler(&h);
}
