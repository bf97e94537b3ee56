// Command modules and the lookup of typed commands by name: exact names
// for commands, name prefixes for the completion of long names.

#include "jdb_module.h"

#include "jdb.h"
#include "jdb_category.h"

// The null is set at compile time, so the list is valid before the first module constructor runs.
constinit Jdb_module *Jdb_module::_first = nullptr;

namespace {

// Indexed by letter - 'a'; null marks a letter that is still free.
constinit Jdb::Input_fn *format_routines[26] = {};

bool has_name(char const *n) { return n && *n; }

}

// _pprev holds the address of whichever pointer leads to this module, either _first or the _next
// of its neighbour. That lets the destructor unlink it without a walk or a special case for the
// head.
Jdb_module::Jdb_module(char const *category)
: _next(_first), _pprev(&_first), _cat(Jdb_category::find(category, true))
{
  if (_next)
    _next->_pprev = &_next;
  _first = this;
}

Jdb_module::~Jdb_module()
{
  *_pprev = _next;
  if (_next)
    _next->_pprev = _pprev;
}

Jdb_module::Cmd const *Jdb_module::find_cmd(char const *name, bool short_name, bool exact) const
{
  Cmd const *c = cmds();
  for (int i = 0; i < num_cmds(); ++i)
    if (Jdb::cmd_name_matches(short_name ? c[i].short_name : c[i].long_name, name, exact))
      return &c[i];
  return nullptr;
}

// Typed text may carry arguments after a space. For the name "mapdb", "mapdb 5" matches with or
// without exact, "map" only without it, and "mapdbx" never. A space before the name is complete is
// a mismatch, and empty text is a prefix of any name.
bool Jdb::cmd_name_matches(char const *name, char const *typed, bool exact)
{
  if (!has_name(name) || !typed)
    return false;
  for (; *name; ++name, ++typed)
    {
      if (!*typed)
        return !exact;              // a prefix of the name
      if (*typed == ' ' || *typed != *name)
        return false;
    }
  return !*typed || *typed == ' ';
}

Jdb_cmd_ref Jdb::find_cmd(char const *name)
{
  for (Jdb_module *m = Jdb_module::first(); m; m = m->next())
    if (Jdb_module::Cmd const *c = m->find_cmd(name, short_mode, true))
      return {m, c};
  return {nullptr, nullptr};
}

// The first match is returned even when there are more, so the caller has to look at *several
// before taking it as the only one.
Jdb_cmd_ref Jdb::complete_cmd(char const *typed, bool *several)
{
  Jdb_cmd_ref first{nullptr, nullptr};
  *several = false;
  for (Jdb_module *m = Jdb_module::first(); m; m = m->next())
    for (int i = 0; i < m->num_cmds(); ++i)
      {
        Jdb_module::Cmd const *c = &m->cmds()[i];
        if (!cmd_name_matches(c->long_name, typed, false))
          continue;
        if (first.cmd)
          *several = true;
        else
          first = {m, c};
      }
  return first;
}

// Prints the matches and returns how many leading characters they share, so the caller can extend
// the typed text: "mapdb" and "mode" give 1, a single match its full length, and no match 0.
unsigned Jdb::list_completions(char const *typed)
{
  char const *first = nullptr;
  unsigned common = 0;
  for (Jdb_module *m = Jdb_module::first(); m; m = m->next())
    for (int i = 0; i < m->num_cmds(); ++i)
      {
        Jdb_module::Cmd const *c = &m->cmds()[i];
        if (!cmd_name_matches(c->long_name, typed, false))
          continue;
        printf("%s %s\n", c->long_name, c->format);
        if (!first)
          {
            first = c->long_name;
            common = __builtin_strlen(first);
            continue;
          }
        unsigned n = 0;
        while (n < common && c->long_name[n] == first[n])
          ++n;
        common = n;
      }
  return common;
}

int Jdb::register_format(char letter, Input_fn *f)
{
  // A letter that is taken keeps its first routine; the second registration gets 0.
  if (letter < 'a' || letter > 'z' || format_routines[letter - 'a'])
    return 0;
  format_routines[letter - 'a'] = f;
  return 1;
}

Jdb::Input_fn *Jdb::format_routine(char letter)
{ return letter >= 'a' && letter <= 'z' ? format_routines[letter - 'a'] : nullptr; }
