// Something shown before the prompt text (the thread viewer's current
// thread, for example). Extensions form one list, newest first.
#pragma once

class Jdb_prompt_ext
{
public:
  Jdb_prompt_ext() : _next(_first) { _first = this; }

  // Prints before the prompt.
  virtual void ext() = 0;
  // Once when the prompt loop starts after an entry.
  virtual void update() {}
  virtual ~Jdb_prompt_ext() = default;

  Jdb_prompt_ext *next() const { return _next; }
  static Jdb_prompt_ext *first() { return _first; }

private:
  Jdb_prompt_ext *_next;
  static Jdb_prompt_ext *_first;
};
