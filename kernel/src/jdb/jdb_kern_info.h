// A sub-command of "k": one key, a title and what it shows. Sub-commands
// register themselves at start-up into one list, sorted by letter.
#pragma once

class Jdb_kern_info
{
public:
  Jdb_kern_info(char key, char const *title);
  virtual void show() = 0;

  char key() const { return _key; }
  char const *title() const { return _title; }
  Jdb_kern_info *next() const { return _next; }
  static Jdb_kern_info *first() { return _first; }
  static Jdb_kern_info *find(char key);

  Jdb_kern_info(Jdb_kern_info const &) = delete;
  Jdb_kern_info &operator=(Jdb_kern_info const &) = delete;

protected:
  ~Jdb_kern_info() = default;

private:
  Jdb_kern_info *_next = nullptr;
  char _key;
  char const *_title;

  static Jdb_kern_info *_first;
};
