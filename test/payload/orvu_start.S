/* An example, not part of the system: the entry of the stand-in for the
   per-task runtime. The root task starts the first thread with the stack
   pointer at argc of the initial stack it built; the stand-in keeps that
   stack. */

	.syntax unified
	.arm

	.section .text.entry, "ax"
	.global	_start
_start:
	mov	r0, sp
	bl	orvu_main
1:	b	1b
