/*
 * Prints a user thread control block to the debugger's console in the order values, buffers, free
 * marker, error and user words, with both register arrays going through one four-column helper.
 */
#include "utcb.h"

#include "jdb.h"

namespace {

unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

// Four registers a line.
void print_regs(uint32_t const *r, unsigned n, char const *eol)
{
  for (unsigned i = 0; i < n; ++i)
    Jdb::printf("%2u:%16lx%s", i, ul(r[i]), i % 4 == 3 ? eol : " ");
  // Ends a partly filled last line; when n is a multiple of four, it leaves an empty line instead.
  Jdb::printf("%s", eol);
}

}

void Utcb::print(Zv::Utcb const *u, char const *eol)
{
  Jdb::printf("Values:%s", eol);
  print_regs(u->values, Zv::Utcb::Max_words, eol);
  Jdb::printf("Reserved:    %16lx%s", ul(u->_no_role), eol);
  Jdb::printf("Buffers: dsc=%16lx%s", ul(u->buf_desc), eol);
  print_regs(u->buffers, Zv::Utcb::Max_buffers, eol);
  Jdb::printf("Free marker: %08lx%s", ul(u->free_marker), eol);
  Jdb::printf("Error:       %16lx%s", ul(u->error), eol);
  Jdb::printf("User values: %16lx %16lx %16lx%s", ul(u->user[0]), ul(u->user[1]), ul(u->user[2]),
              eol);
}
