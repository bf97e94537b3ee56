// The switch of a log point: an instruction that moves the immediate 0
// into a register, recorded in the log-event table with the event's name,
// its short tag and its formatter. The immediate is the instruction's
// lowest byte; the debugger writes the event's type number there to
// switch it on, and the log point records an entry while the register is
// not 0.
#pragma once

#include "types.h"

// The site's record in the log-event table, for the asm of a switch
// whose label 1 is the switch instruction and whose operand record_fmt is the
// formatter.
#define LOG_POINT_RECORD(name, tag)                                         \
  ".pushsection .log_events, \"aw\"\n\t"                                   \
  ".balign 4\n\t"                                                           \
  ".long 2f, 1b, %c[record_fmt]\n\t"                                                   \
  ".pushsection .rodata.log_event_names, \"a\"\n"                           \
  "2:\t.asciz \"" name "\"\n\t"                                             \
  ".asciz \"" tag "\"\n\t"                                                  \
  ".popsection\n\t"                                                         \
  ".popsection"

// The type of the event at this site, 0 while it is off. name and tag are
// string literals; fmt is the event's formatter object.
#define LOG_POINT_TYPE(name, tag, fmt)                                      \
  ({                                                                        \
    Mword type_;                                                            \
    asm volatile("1: mov %0, #0\n\t" LOG_POINT_RECORD(name, tag)            \
                 : "=r"(type_) : [record_fmt] "i"(&(fmt)));                              \
    type_;                                                                  \
  })

// Whether v, with the event's switch or-ed in, is not 0: for a site on a
// short way that tests a value anyway, where the switch then costs nothing
// (the or sets the flags that the test uses). While the event is on the
// test fails and sends the way to its long form, whose own log point
// writes the entry. The immediate of the or is the switch byte.
#define LOG_POINT_FOLD(v, name, tag, fmt)                                   \
  ({                                                                        \
    Mword v_ = (v);                                                         \
    bool nonzero_;                                                          \
    asm volatile("1: orrs %0, %0, #0\n\t" LOG_POINT_RECORD(name, tag)       \
                 : "+r"(v_), "=@ccne"(nonzero_) : [record_fmt] "i"(&(fmt)));            \
    nonzero_;                                                               \
  })
