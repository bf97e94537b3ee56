// A command category of the help screen: the categories form one list in
// ascending order, built at start-up before any module.
#pragma once

class Jdb_category
{
public:
  // Inserted before the first category whose order is not below its own.
  Jdb_category(char const *name, char const *desc, unsigned order);

  // The category of exactly that name; with fall_back, MISC for an
  // unknown name. Null when there is none.
  static Jdb_category *find(char const *name, bool fall_back = false);
  static Jdb_category *first() { return _first; }

  Jdb_category *next() const { return _next; }
  char const *name() const { return _name; }
  char const *desc() const { return _desc; }
  unsigned order() const { return _order; }

private:
  Jdb_category *_next = nullptr;
  char const *_name;
  char const *_desc;
  unsigned _order;

  static Jdb_category *_first;
};
