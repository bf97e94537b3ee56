/* Unit tests: the per-CPU section bounded as in the kernel image, so that
   every simulated CPU gets a whole copy of it. Added to the default
   script; these bounds replace the test fakes' stand-in area. */
SECTIONS
{
  .per_cpu.data : ALIGN(64)
  {
    _per_cpu_data_start = .;
    KEEP(*(.per_cpu.data))
    . = ALIGN(64);
    _per_cpu_data_end = .;
  }
}
INSERT AFTER .data;
