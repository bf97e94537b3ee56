/*
 * Splits the root task's command line into words, applies the options at its front to global
 * settings, and answers the rest as the init program's arguments. process_command_line draws words
 * from next_token and matches them against the options table, whose handlers store a path or a
 * mask from parse_flags. Words are slices of the original text, never copies, so that text must
 * outlive init_path and the returned arguments.
 */
#include "command_line.h"

#include <ctype.h>
#include <string.h>

#include "dbg.h"

namespace Kiv {

unsigned Cstr::length() const
{
  unsigned n = 0;
  while (n < len && p[n])
    ++n;
  return n;
}

namespace {

constexpr char default_init[] = "rom/vek";

Cstr rest_from(char const *from, Cstr all)
{
  char const *end = all.p + all.length();
  return Cstr{from, unsigned(end - from)};
}

char const *skip_space(Cstr s)
{
  char const *p = s.p;
  char const *end = s.p + s.length();
  while (p < end && isspace(static_cast<unsigned char>(*p)))
    ++p;
  return p;
}

bool equals(Cstr a, char const *b)
{
  size_t const n = strlen(b);
  return a.len == n && !memcmp(a.p, b, n);
}

// The mask is replaced, not added to: the last of several --debug= options wins, and an empty list
// clears it.
void opt_debug(Cstr v) { debug_mask = parse_flags(v, debug_flags, num_debug_flags, "--debug"); }
void opt_init(Cstr v) { init_path = v; }
void opt_orvu_dbg(Cstr v) { orvu_dbg = parse_flags(v, debug_flags, num_debug_flags, "--orvu-dbg"); }
void opt_ldr_flags(Cstr v) { ldr_flags = parse_flags(v, loader_flags, num_loader_flags, "--ldr-flags"); }

struct Option
{
  char const *name;
  void (*handler)(Cstr value);
};

constinit Option const options[] = {
  {"--debug=", opt_debug},
  {"--init=", opt_init},
  {"--orvu-dbg=", opt_orvu_dbg},
  {"--ldr-flags=", opt_ldr_flags},
};

}

constinit Flag_name const debug_flags[] = {
  {"info", 0x1}, {"nfo", 0x1}, {"warn", 0x2}, {"boot", 0x4},
  {"server", 0x10}, {"svr", 0x10}, {"exceptions", 0x20}, {"exc", 0x20},
  {"loader", 0x80}, {"ldr", 0x80}, {"ns", 0x400}, {"all", 0xffffffff},
};
constinit unsigned const num_debug_flags = sizeof(debug_flags) / sizeof(debug_flags[0]);

constinit Flag_name const loader_flags[] = {
  {"pre_alloc", 0x1}, {"eager_map", 0x1}, {"all_segs_cow", 0x2},
  {"pinned_segs", 0x4}, {"exit", 0x10},
};
constinit unsigned const num_loader_flags = sizeof(loader_flags) / sizeof(loader_flags[0]);

constinit Cstr init_path{default_init, sizeof(default_init) - 1};
constinit uint32_t orvu_dbg = 2;
constinit uint32_t ldr_flags = 0;

Token next_token(Cstr text)
{
  char const *p = skip_space(text);
  char const *end = text.p + text.length();
  if (p == end)
    return Token{Cstr{end, 0}, Cstr{end, 0}};

  // Only a quote at the word's start counts, and the next quote of the same kind ends the word
  // even without a space behind it: "a b"c gives the word a b and leaves c.
  if (*p == '"' || *p == '\'')
    {
      char const *close = p + 1 < end
                          ? static_cast<char const *>(memchr(p + 1, *p, size_t(end - p - 1)))
                          : nullptr;
      // The rest is empty too, so a caller that goes on gets no further words.
      if (!close)
        return Token{};
      return Token{Cstr{p + 1, unsigned(close - p - 1)}, Cstr{close + 1, unsigned(end - close - 1)}};
    }

  char const *e = p;
  while (e < end && !isspace(static_cast<unsigned char>(*e)))
    ++e;
  if (e < end)
    return Token{Cstr{p, unsigned(e - p)}, Cstr{e + 1, unsigned(end - e - 1)}};
  return Token{Cstr{p, unsigned(e - p)}, Cstr{end, 0}};
}

uint32_t parse_flags(Cstr list, Flag_name const *table, unsigned n, char const *option)
{
  uint32_t result = 0;
  char const *p = list.p;
  char const *end = list.p + list.length();
  while (p < end)
    {
      char const *e = p;
      while (e < end && *e != ',' && *e != '|' && *e != '+')
        ++e;
      Cstr const item{p, unsigned(e - p)};
      // An empty item ends the list: "info,,warn" yields just 0x1, while "info,svr" yields 0x1 |
      // 0x10 = 0x11.
      if (!item.len)
        break;
      bool found = false;
      for (unsigned i = 0; i < n; ++i)
        if (equals(item, table[i].name))
          {
            result |= table[i].value;
            found = true;
          }
      if (!found)
        warn.printf("ignore unknown argument for %s: '%.*s'\n", option, int(item.len), item.p);
      p = e < end ? e + 1 : e;
    }
  return result;
}

Cstr process_command_line(Cstr cmdline)
{
  Token t = next_token(cmdline);          // the root task's own name
  if (!t.token.len)
    return Cstr{"", 0};
  for (;;)
    {
      Cstr const before = t.rest;
      t = next_token(before);
      Cstr const w = t.token;
      // Besides the end of the text, an empty quoted word or an unterminated quote ends up here,
      // and the init program then gets no arguments.
      if (!w.len)
        return Cstr{"", 0};
      // From the word's first character, its opening quote included, so
      // that the loader splits a quoted word as one again.
      if (w.p[0] != '-')
        return rest_from(skip_space(before), cmdline);
      // Everything behind "--" goes to the init program, even words that begin with a dash.
      if (equals(w, "--"))
        return t.rest;
      if (equals(w, "-"))
        {
          warn.printf("empty command-line option '%.*s'\n", int(w.len), w.p);
          continue;
        }
      if (w.len >= 2 && w.p[1] == '-')
        {
          Option const *o = nullptr;
          for (Option const &c : options)
            if (w.len >= strlen(c.name) && !memcmp(w.p, c.name, strlen(c.name)))
              {
                o = &c;
                break;
              }
          if (o)
            {
              // The table's names include the "=", so the value starts right behind it: for
              // "--debug=info" k is 8 and the value is "info".
              unsigned const k = unsigned(strlen(o->name));
              o->handler(Cstr{w.p + k, w.len - k});
            }
          else
            warn.printf("unknown command-line option '%.*s'\n", int(w.len), w.p);
          continue;
        }
      // There are no single-letter options; "-ab" warns once for a and once for b.
      for (unsigned i = 1; i < w.len && w.p[i]; ++i)
        warn.printf("unknown command-line option '%c'\n", w.p[i]);
    }
}

}
