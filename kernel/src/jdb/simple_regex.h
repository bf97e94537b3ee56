// The debugger's regular expressions: extended syntax with alternation,
// groups, bracket expressions, anchors, word boundaries and the
// quantifiers ? * + {n} {n,} {n,m}, compiled into arrays of atom nodes in
// the simple_malloc heap. Matching backtracks over repetition counts only:
// a group keeps the first way its alternatives match, the first
// alternative that matches decides, and a repetition stops at 255.
//
// A pattern compiles only as a whole. The matcher's stack is bounded: a
// pattern whose match would nest more than Max_depth calls (each level
// of group nesting and each quantified atom of a sequence costs some)
// does not compile, and repeated groups keep the ends of their matches
// in the heap, not on the stack.
#pragma once

#include "types.h"

class Simple_regex
{
public:
  enum : int
  {
    // compile flags; other bits are ignored
    Icase = 2,       // letters match either case
    Nosub = 4,       // search reports no match entries
    Newline = 8,     // "." and bracket expressions do not match a newline
    // search flags
    Not_bol = 1,     // the text does not begin a line: "^" never matches
    Not_eol = 2,     // the text does not end a line: "$" never matches
  };
  // Nested match calls a search makes at most; with frames of at most 40
  // bytes a search stays within 1 KB of the debugger's 4 KB stack.
  enum : unsigned { Max_depth = 24 };
  // "*", "+" and {n,}: as many matches as there are, 255 at most.
  enum : unsigned { Unbounded = 255 };

  // Offsets from the start of the searched text; {-1, -1} for a group
  // that took no part in the match.
  struct Match
  {
    int start, end;
  };

  // Replaces the expression: 0, or -1 (with nothing kept) when the
  // pattern does not parse to its end, nests too deep or the heap runs out.
  int compile(char const *pattern, int flags);
  // 0 at the first position of the NUL-terminated text where the
  // expression matches, with the whole match and the groups' in the first
  // n entries of m (unless compiled with Nosub); -1 when it matches
  // nowhere.
  int search(char const *text, unsigned n, Match *m, int eflags) const;
  // Frees the compiled form; the object is empty afterwards.
  void release();

  unsigned groups() const { return _groups; }

private:
  struct Node;
  struct Alternative
  {
    unsigned atoms;
    Node *nodes;
  };
  struct Run;
  struct Parser;
  friend struct Parser;

  static int match_alternatives(Simple_regex const *e, char const *pos, int len, Run const *run);
  static int match_atoms(Node const *n, char const *pos, int len, Run const *run);
  static int match_repetition(Node const *n, char const *pos, int len, Run const *run);
  // Not inlined: the matchers' frames stay small.
  [[gnu::noinline]] static int atom_length(Node const *n, char const *pos, Run const *run);
  [[gnu::noinline]] static unsigned count_matches(Node const *n, char const **p,
                                                  Run const *run);
  static void release_node(Node *n);
  // Chains the nodes and picks their matchers; the match depth, or -1
  // when the heap runs out.
  int link();

  unsigned _alternatives = 0;
  Alternative *_alts = nullptr;
  // Top-level expression only.
  unsigned _groups = 0;
  int _flags = 0;
  Match *_match = nullptr;   // entries 0 to _groups, in the heap
};
