/* The boot loader runs with the MMU off at its link address. The image
   tool appends the boot image behind it and fills the "modules" segment. */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  modules PT_NULL;
}

SECTIONS
{
  . = 0x41000000;
  _start_of_image = .;

  .text : {
    KEEP(*(.text.init))
    *(.text .text.*)
  } :text

  .rodata : {
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __PLATFORMS_BEGIN = .;
    KEEP(*(.platformdata))
    __PLATFORMS_END = .;
  } :text

  .ARM.exidx : { *(.ARM.exidx*) } :text

  .data : {
    . = ALIGN(8);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __init_table_start = .;
    KEEP(*(SORT(.bootstrap_init.*)))
    __init_table_end = .;
    *(.data .data.*)
  } :data

  .bss (NOLOAD) : {
    . = ALIGN(8);
    _bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    crt0_stack_low = .;
    . += 0x2000;
    crt0_stack_high = .;
    . = ALIGN(4096);
    _heap_start = .;
    . += 0x4000;
    _heap_end = .;
    _bss_end = .;
  } :data

  _end = .;

  /DISCARD/ : { *(.note*) }
}
