/* The kernel library page: a page of kernel text that every user space
   sees at 0xffffe000. Position-independent routines of the ARM procedure
   call standard at fixed offsets; no barriers (the system-call page has
   one). Nothing else shares the page, since user code may read it. */

	.syntax unified
	.arm
	.section .text.kernel_lib_page, "ax", %progbits
	.balign	4096

	.global	kernel_lib_page
	.type	kernel_lib_page, %object
kernel_lib_page:

	@ 0x000: atomic add (r0 address, r1 value) -> r0 new value
1:	ldrex	r2, [r0]
	add	r2, r2, r1
	strex	r3, r2, [r0]
	cmp	r3, #0
	bne	1b
	mov	r0, r2
	bx	lr

	@ 0x100: compare-and-swap (r0 address, r1 expected, r2 new) -> r0 1
	@ when stored, 0 when the value differed
	.org	0x100
1:	ldrex	r3, [r0]
	cmp	r3, r1
	bne	2f
	strex	r3, r2, [r0]
	cmp	r3, #0
	bne	1b
	mov	r0, #1
	bx	lr
2:	clrex
	mov	r0, #0
	bx	lr

	@ 0x200: exchange (r0 address, r1 new) -> r0 old value
	.org	0x200
1:	ldrex	r2, [r0]
	strex	r3, r1, [r0]
	cmp	r3, #0
	bne	1b
	mov	r0, r2
	bx	lr

	.org	0x1000
	.size	kernel_lib_page, . - kernel_lib_page

	.section .note.GNU-stack, "", %progbits
