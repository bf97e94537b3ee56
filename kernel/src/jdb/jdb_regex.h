// A viewer's regular expression: the filter or search text it accepted,
// compiled, and where it matched last.
#pragma once

#include "simple_regex.h"

class Jdb_regex
{
public:
  ~Jdb_regex() { finish(); }

  // Compiles pattern in place of the expression in force; an empty or null
  // pattern keeps that one and answers true. False (and no expression)
  // when the pattern does not compile.
  bool start(char const *pattern);
  // True when there is an expression and it matches somewhere in the
  // NUL-terminated text; start and end (when not null) then receive the
  // first and behind the last matched character.
  bool find(char const *text, char const **start, char const **end);
  // Drops the expression.
  void finish();

private:
  Simple_regex _regex;
  Simple_regex::Match _match{};
  bool _valid = false;
};
