/* tk_link_addr comes from the command line (--defsym), one per program. */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
}

SECTIONS
{
  . = tk_link_addr;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) } :text
  /DISCARD/ : { *(.note*) }
}
