/*
 * Links categories through a pointer to the link that has to change, so inserting at the head of
 * the list needs no special case.
 */
#include "jdb_category.h"

#include <string.h>

constinit Jdb_category *Jdb_category::_first = nullptr;

Jdb_category::Jdb_category(char const *name, char const *desc, unsigned order)
: _name(name), _desc(desc), _order(order)
{
  Jdb_category **p = &_first;
  while (*p && (*p)->_order < order)
    p = &(*p)->_next;
  _next = *p;
  *p = this;
}

Jdb_category *Jdb_category::find(char const *name, bool fall_back)
{
  for (Jdb_category *c = _first; c; c = c->_next)
    if (!strcmp(c->_name, name))
      return c;
  // The inner search leaves fall_back false, so a list without MISC gives null instead of
  // recursing again.
  return fall_back ? find("MISC") : nullptr;
}
