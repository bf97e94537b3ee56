/* A root pager or root task that only has to be loaded: the test kernel
   prints the two words at its entry, never runs it. TK_MARKER tells the
   programs apart. */

	.syntax unified
	.arm
	.section .text.entry, "ax"
	.global	_start
_start:
	b	.
	.word	TK_MARKER
