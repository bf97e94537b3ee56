/* User programs: loaded at their physical addresses, which are their
   virtual ones; zv_link_addr comes from the command line (--defsym). */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = zv_link_addr;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  . = ALIGN(4096);
  .data : { *(.data .data.*) } :data
  .init_array : { *(.init_array .init_array.*) } :data
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; } :data
  ASSERT(SIZEOF(.init_array) == 0, "user programs run no static constructors")
  /DISCARD/ : { *(.note*) *(.ARM.exidx*) *(.comment) }
}
