/* The kernel image: the physical start code at its physical address, the
   rest linked at 0xf0000000 + and loaded 0xb0000000 lower. */
ENTRY(_start_phys)

PHDRS
{
  phys PT_LOAD FLAGS(7);
  kernel PT_LOAD FLAGS(7);
  kip 0x10 FLAGS(6);
  koptions 0x11 FLAGS(6);
}

PHYS_OFFSET = 0xb0000000;

SECTIONS
{
  . = 0x40001000;
  .phys_start : {
    KEEP(*(.text.phys_start))
    KEEP(*(.data.phys_start))
  } :phys

  . = 0xf0002000;
  .kip : AT(ADDR(.kip) - PHYS_OFFSET) {
    KEEP(*(.kip))
    . = ALIGN(0x1000);
  } :kernel :kip

  .koptions : AT(ADDR(.koptions) - PHYS_OFFSET) {
    KEEP(*(.koptions))
    . = ALIGN(0x1000);
  } :kernel :koptions

  .trampoline : AT(ADDR(.trampoline) - PHYS_OFFSET) {
    KEEP(*(.trampoline))
    . = ALIGN(0x1000);
  } :kernel

  .text : AT(ADDR(.text) - PHYS_OFFSET) {
    KEEP(*(.text.virt_entry))
    /* The trap dispatcher, whose direct calls the debugger's switches
       rewrite. */
    _trap_dispatch_text_start = .;
    *(.text.trap_dispatch)
    _trap_dispatch_text_end = .;
    *(.text .text.*)
  } :kernel
  _kernel_text_end = .;

  .rodata : AT(ADDR(.rodata) - PHYS_OFFSET) {
    *(.rodata .rodata.*)
  } :kernel

  .ARM.exidx : AT(ADDR(.ARM.exidx) - PHYS_OFFSET) { *(.ARM.exidx*) } :kernel

  .data : AT(ADDR(.data) - PHYS_OFFSET) {
    . = ALIGN(64);
    _per_cpu_data_start = .;
    KEEP(*(.per_cpu.data))
    . = ALIGN(64);
    _per_cpu_data_end = .;
    *(.data .data.*)
    /* The records of the log points, one per site. */
    . = ALIGN(4);
    _log_events_start = .;
    KEEP(*(.log_events))
    _log_events_end = .;
    /* Static objects are built by the explicit initialiser table; the
       compiler's constructor lists must stay empty. */
    __init_array_start = .;
    KEEP(*(.init_array*))
    __init_array_end = .;
  } :kernel

  /* Start-up-only code. */
  .initcall.text : AT(ADDR(.initcall.text) - PHYS_OFFSET) {
    *(.initcall.text*)
  } :kernel

  .bss (NOLOAD) : AT(ADDR(.bss) - PHYS_OFFSET) {
    . = ALIGN(0x1000);
    _bss_start = .;
    KEEP(*(.bss.boot_tables))
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    _bss_end = .;
  } :kernel

  _kernel_image_end = .;
  _kernel_image_end_phys = . - PHYS_OFFSET;

  /DISCARD/ : { *(.note*) }
}

ASSERT(__init_array_end == __init_array_start, "static objects need constinit or an entry in the initialiser table")
ASSERT(_per_cpu_data_end - _per_cpu_data_start <= 0x800, "per-CPU data larger than its 2 KB blocks")
ASSERT(_kernel_image_end <= 0xf0400000, "the kernel image runs into the heap window")
