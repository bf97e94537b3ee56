#include "simple_regex.h"

#include <string.h>

#include "simple_malloc.h"

struct Simple_regex::Node
{
  typedef int Match_fn(Node const *n, char const *pos, int len, Run const *run);

  enum : Unsigned8
  {
    Empty_group = 1, Group, Bracket, Any, Bol, Eol, Word_start, Word_end, Literal,
  };

  // The atom matcher, or the repetition matcher when the quantifier is
  // not {1, 1}.
  Match_fn *match;
  Node const *next;       // the rest of the sequence, or none
  Unsigned8 kind, min, max;
  Unsigned8 width;        // of each match, for atoms other than groups
  int group;              // Empty_group and Group, else -1
  int *ends;              // a repeated Group: text offsets behind its matches 1 to max - 1
  union
  {
    Unsigned8 literal;
    Mword set[256 / 32];  // bit c % 32 of word c / 32
    Simple_regex sub;
  } op;
};

// One search: every match function reads the text's start, the
// top-level expression (flags, match entries) and the search flags.
struct Simple_regex::Run
{
  char const *text;
  Simple_regex const *top;
  int eflags;
};

namespace {

int larger(int a, int b) { return a > b ? a : b; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_word(unsigned char c)
{ return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

unsigned char fold(unsigned char c, int flags)
{ return (flags & Simple_regex::Icase) && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Appends one zeroed element to a heap array; null when the heap is full
// (the array stays as it was).
template<typename T>
T *append(T *&array, unsigned &count)
{
  T *const a = static_cast<T *>(simple_malloc_realloc(array, (count + 1) * sizeof(T)));
  if (!a)
    return nullptr;
  array = a;
  memset(static_cast<void *>(&a[count]), 0, sizeof(T));
  return &a[count++];
}

}

// Recursive descent over the pattern. Whatever it builds hangs in the
// expression at once, so that release frees it whenever parsing fails.
struct Simple_regex::Parser
{
  char const *p;
  int flags;
  unsigned groups;
  unsigned nesting;

  // Alternatives up to the end of the pattern or a ")", which is left
  // for the caller.
  bool expression(Simple_regex *e)
  {
    for (;;)
      {
        Alternative *const alt = append(e->_alts, e->_alternatives);
        if (!alt)
          return false;
        while (*p && *p != '|' && *p != ')')
          {
            Node *const n = append(alt->nodes, alt->atoms);
            if (!n || !atom(n) || !quantifier(n))
              return false;
          }
        if (*p != '|')
          return true;
        ++p;
      }
  }

  bool atom(Node *n)
  {
    unsigned char c = *p++;
    n->group = -1;
    switch (c)
      {
      case '.': n->kind = Node::Any; return true;
      case '^': n->kind = Node::Bol; return true;
      case '$': n->kind = Node::Eol; return true;
      case '[': return bracket(n);
      case '(':
        n->group = ++groups;
        if (*p == ')')
          {
            ++p;
            n->kind = Node::Empty_group;
            return true;
          }
        n->kind = Node::Group;
        // Every level of nesting costs at least three match calls.
        if (3 * ++nesting > Max_depth || !expression(&n->op.sub) || *p != ')')
          return false;
        ++p;
        --nesting;
        return true;
      case '\\':
        if (*p == '<' || *p == '>')
          {
            n->kind = *p++ == '<' ? Node::Word_start : Node::Word_end;
            return true;
          }
        // A backslash at the end of the pattern stands for itself.
        if (*p)
          c = *p++;
        break;
      default:
        break;
      }
    n->kind = Node::Literal;
    n->op.literal = fold(c, flags);
    return true;
  }

  // After "[": an optional "^", a first member that may be "]", members
  // and ranges x-y up to the closing "]".
  bool bracket(Node *n)
  {
    n->kind = Node::Bracket;
    bool const invert = *p == '^';
    if (invert)
      ++p;
    for (bool first = true; first || *p != ']'; first = false)
      {
        if (!*p)
          return false;
        unsigned const lo = static_cast<unsigned char>(*p++);
        unsigned hi = lo;
        if (p[0] == '-' && p[1] && p[1] != ']')
          {
            hi = static_cast<unsigned char>(p[1]);
            p += 2;
          }
        for (unsigned c = lo; c <= hi; ++c)
          {
            unsigned const f = fold(c, flags);
            n->op.set[f / 32] |= Mword(1) << (f % 32);
          }
      }
    ++p;
    if (invert)
      for (Mword &w : n->op.set)
        w = ~w;
    return true;
  }

  // A decimal count of at most Unbounded.
  bool number(unsigned *v)
  {
    unsigned n = 0;
    while (is_digit(*p))
      if ((n = n * 10 + (*p++ - '0')) > Unbounded)
        return false;
    *v = n;
    return true;
  }

  bool quantifier(Node *n)
  {
    unsigned lo = 1, hi = 1;
    switch (*p)
      {
      case '?': lo = 0; ++p; break;
      case '*': lo = 0; hi = Unbounded; ++p; break;
      case '+': hi = Unbounded; ++p; break;
      case '{':
        // A "{" without a count is dropped.
        if (!is_digit(*++p))
          break;
        if (!number(&lo))
          return false;
        hi = lo;
        if (*p == ',')
          {
            hi = Unbounded;
            if (is_digit(*++p) && !number(&hi))
              return false;
          }
        if (*p++ != '}')
          return false;
        break;
      default:
        break;
      }
    n->min = lo;
    n->max = hi;
    return true;
  }
};

int Simple_regex::compile(char const *pattern, int flags)
{
  release();
  _flags = flags;
  Parser ps{pattern ? pattern : "", flags, 0, 0};
  bool ok = ps.expression(this) && !*ps.p;
  _groups = ps.groups;
  if (ok)
    {
      int const depth = link();
      ok = depth >= 0 && unsigned(depth) <= Max_depth;
    }
  if (ok)
    ok = (_match = static_cast<Match *>(simple_malloc_alloc((_groups + 1) * sizeof(Match))));
  if (!ok)
    {
      release();
      return -1;
    }
  return 0;
}

// The depth counts the frames of match_alternatives, match_atoms,
// match_repetition, count_matches and atom_length that can be live at
// once. A run of {1, 1} atoms is one match_atoms loop; a repetition stays
// live while the rest of its sequence is matched.
int Simple_regex::link()
{
  int depth = 0;
  for (unsigned a = 0; a < _alternatives; ++a)
    {
      Alternative const &alt = _alts[a];
      int rest = 0;             // depth from the following node on
      bool rest_in_loop = false;  // the following node continues this node's loop
      for (unsigned i = alt.atoms; i-- > 0;)
        {
          Node *const n = &alt.nodes[i];
          bool const repeated = n->min != 1 || n->max != 1;
          n->next = i + 1 < alt.atoms ? n + 1 : nullptr;
          n->match = repeated ? match_repetition : match_atoms;
          n->width = n->kind == Node::Literal || n->kind == Node::Any || n->kind == Node::Bracket;
          int own = repeated ? 2 : 1;     // (count_matches and) atom_length
          if (n->kind == Node::Group)
            {
              int const sub = n->op.sub.link();
              if (sub < 0)
                return -1;
              own += sub;
              if (repeated && n->max > 1
                  && !(n->ends = static_cast<int *>(simple_malloc_alloc((n->max - 1) * sizeof(int)))))
                return -1;
            }
          rest = !repeated && rest_in_loop ? larger(1 + own, rest) : 1 + larger(own, rest);
          rest_in_loop = !repeated;
        }
      depth = larger(depth, rest);
    }
  return 1 + depth;
}

void Simple_regex::release_node(Node *n)
{
  if (n->kind == Node::Group)
    n->op.sub.release();
  simple_malloc_free(n->ends);
}

void Simple_regex::release()
{
  for (unsigned a = 0; a < _alternatives; ++a)
    {
      for (unsigned i = 0; i < _alts[a].atoms; ++i)
        release_node(&_alts[a].nodes[i]);
      simple_malloc_free(_alts[a].nodes);
    }
  simple_malloc_free(_alts);
  simple_malloc_free(_match);
  *this = Simple_regex();
}

int Simple_regex::atom_length(Node const *n, char const *pos, Run const *run)
{
  int const flags = run->top->_flags;
  unsigned char const c = *pos;
  int const off = pos - run->text;
  switch (n->kind)
    {
    case Node::Literal:
      return fold(c, flags) == n->op.literal ? 1 : -1;
    case Node::Any:
    case Node::Bracket:
      {
        if (!c || (c == '\n' && (flags & Newline)))
          return -1;
        if (n->kind == Node::Any)
          return 1;
        unsigned char const f = fold(c, flags);
        return n->op.set[f / 32] >> (f % 32) & 1 ? 1 : -1;
      }
    case Node::Bol:
      return off == 0 && !(run->eflags & Not_bol) ? 0 : -1;
    case Node::Eol:
      return (!c || c == '\n') && !(run->eflags & Not_eol) ? 0 : -1;
    case Node::Word_start:
      return is_word(c) && (off == 0 || !is_word(pos[-1])) ? 0 : -1;
    case Node::Word_end:
      return off > 0 && is_word(pos[-1]) && !is_word(c) ? 0 : -1;
    case Node::Empty_group:
      run->top->_match[n->group] = {off, off};
      return 0;
    case Node::Group:
      {
        // Alone: the engine never comes back into a group.
        int const l = match_alternatives(&n->op.sub, pos, 0, run);
        if (l >= 0)
          run->top->_match[n->group] = {off, off + l};
        return l;
      }
    }
  return -1;
}

int Simple_regex::match_alternatives(Simple_regex const *e, char const *pos, int len,
                                     Run const *run)
{
  for (unsigned a = 0; a < e->_alternatives; ++a)
    {
      Alternative const &alt = e->_alts[a];
      if (!alt.atoms)
        return len;
      int const r = alt.nodes[0].match(&alt.nodes[0], pos, len, run);
      if (r >= 0)
        return r;
    }
  return -1;
}

// A {1, 1} atom matches in one way only, and so does every {1, 1} atom
// that follows it: they are matched in a loop, not by nested calls.
int Simple_regex::match_atoms(Node const *n, char const *pos, int len, Run const *run)
{
  for (;;)
    {
      int const l = atom_length(n, pos, run);
      if (l < 0)
        return -1;
      pos += l;
      len += l;
      n = n->next;
      if (!n)
        return len;
      if (n->match != match_atoms)
        return n->match(n, pos, len, run);
    }
}

// As many matches of the atom alone as there are, up to max; *p moves
// behind them. A repeated group notes where each match ends. Kept out of
// match_repetition, whose frame stays live while the rest is matched.
unsigned Simple_regex::count_matches(Node const *n, char const **p, Run const *run)
{
  unsigned k = 0;
  while (k < n->max)
    {
      int const l = atom_length(n, *p, run);
      if (l < 0)
        break;
      *p += l;
      if (++k < n->max && n->ends)
        n->ends[k - 1] = *p - run->text;
    }
  return k;
}

// Greedy: the rest of the sequence behind all k matches, then behind
// k - 1, ... min of them. The rest matches alike wherever it starts
// alike, so each position is tried once.
int Simple_regex::match_repetition(Node const *n, char const *pos, int len, Run const *run)
{
  char const *q = pos;
  unsigned i = count_matches(n, &q, run);
  if (i < n->min)
    return -1;
  int const bias = len - int(pos - run->text);
  for (;;)
    {
      int const total = bias + int(q - run->text);
      int const r = n->next ? n->next->match(n->next, q, total, run) : total;
      if (r >= 0)
        return r;
      char const *shorter;
      do
        {
          if (i == n->min)
            return -1;
          --i;
          shorter = !i ? pos : n->ends ? run->text + n->ends[i - 1] : q - n->width;
        }
      while (shorter == q);
      q = shorter;
    }
}

int Simple_regex::search(char const *text, unsigned n, Match *m, int eflags) const
{
  if (!_alts)
    return -1;
  Run run{text, this, eflags};
  for (char const *s = text;; ++s)
    {
      for (unsigned g = 1; g <= _groups; ++g)
        _match[g] = {-1, -1};
      int const len = match_alternatives(this, s, 0, &run);
      if (len >= 0)
        {
          int const off = s - text;
          _match[0] = {off, off + len};
          if (!(_flags & Nosub))
            for (unsigned i = 0; i < n; ++i)
              m[i] = i <= _groups ? _match[i] : Match{-1, -1};
          return 0;
        }
      if (!*s)
        return -1;
      // Only the first position begins the text.
      run.eflags |= Not_bol;
    }
}
