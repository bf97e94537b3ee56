/*
 * Fills a zero-initialised slot table; a slot out of range or already taken ends in assert_fail.
 */
#include "globals.h"

#include "kassert.h"

constinit Kobject_interface *Initial_kobjects::_v[Initial_kobjects::Max] = {};

void Initial_kobjects::register_obj(Kobject_interface *o, unsigned c)
{
  if (c >= Max || _v[c])
    assert_fail("!_v[c]", "globals", __LINE__, __builtin_return_address(0));
  _v[c] = o;
}
