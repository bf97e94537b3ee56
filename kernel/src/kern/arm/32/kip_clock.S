/* The clock routines that the kernel copies into the kernel info page for
   user code. They find the page from their own address, so they work
   wherever it is mapped: the microsecond routine sits at page offset
   0x900, the nanosecond one at 0x980. */

	.syntax unified
	.arm
	.section .rodata, "a"

	.global	kip_clock_us_code, kip_clock_us_code_end
kip_clock_us_code:
	sub	r2, pc, #0x900
	sub	r2, r2, #8
	ldrd	r0, r1, [r2, #0xa0]
	bx	lr
kip_clock_us_code_end:

	.global	kip_clock_ns_code, kip_clock_ns_code_end
kip_clock_ns_code:
	sub	r2, pc, #0x980
	sub	r2, r2, #8
	ldrd	r0, r1, [r2, #0xa0]
	mov	r3, #1000
	mul	r1, r1, r3
	umull	r0, r2, r0, r3
	add	r1, r1, r2
	bx	lr
kip_clock_ns_code_end:
