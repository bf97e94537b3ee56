/* Entry of a user program. The kernel starts a first thread with no stack
   (sp 0) and, for the root pager, the kernel info page's address in r0:
   set up the program's stack, run main and stop the thread for good. */

	.syntax unified
	.arm

	.section .text.entry, "ax"
	.global	_start
_start:
	ldr	sp, =__stack_top
	bl	zv_user_main
	bl	zv_stop_thread
1:	b	1b

	.section .bss.stack, "aw", %nobits
	.balign	8
	.space	ZV_STACK_SIZE
	.global	__stack_top
__stack_top:
