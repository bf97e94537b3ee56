/*
 * Holds at most one compiled expression: start releases the old one before it compiles, find turns
 * match offsets into pointers into the caller's text, and _valid guards each search and release.
 */
#include "jdb_regex.h"

bool Jdb_regex::start(char const *pattern)
{
  if (!pattern || !*pattern)
    return true;
  finish();
  // Case-sensitive, groups reported, a newline like any character.
  _valid = _regex.compile(pattern, 1) == 0;
  return _valid;
}

bool Jdb_regex::find(char const *text, char const **start, char const **end)
{
  if (!_valid || _regex.search(text, 1, &_match, 0) != 0)
    return false;
  if (start)
    *start = text + _match.start;
  if (end)
    *end = text + _match.end;
  return true;
}

void Jdb_regex::finish()
{
  if (_valid)
    _regex.release();
  _match = {};
  _valid = false;
}
