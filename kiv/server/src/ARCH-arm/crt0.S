/* Entry of the root task. The kernel starts its thread with no stack:
   set up the stack and go on in C++ (kiv_start), which runs the
   initialisation arrays and main and never returns. */

	.syntax unified
	.arm

	.section .text.entry, "ax"
	.global	_start
_start:
	ldr	sp, =__stack_top
	bl	kiv_start
1:	b	1b

	.section .bss.stack, "aw", %nobits
	.balign	8
	.space	KIV_STACK_SIZE
	.global	__stack_top
__stack_top:
