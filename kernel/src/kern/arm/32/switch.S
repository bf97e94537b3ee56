/* The stack half of a context switch.

   void context_switch_stacks(Context *next, Context *prev,
                              Mword *prev_sp, Mword next_sp)

   Saves one resume point on prev's stack: the context pointer and the
   resume address on top of the callee-saved registers, with the stack
   pointer stored to *prev_sp. On next's stack it pops next's resume
   address and enters context_switched_in(next, prev), whose return goes
   there: into this function's resume label for a context that switched
   away here, or into a new thread's first-run continuation. next and prev
   come in the order context_switched_in takes them. */

	.text
	.arm
	.global	context_switch_stacks
	.type	context_switch_stacks, %function
context_switch_stacks:
	push	{r4-r11, lr}
	push	{r1}
	adr	r12, 1f
	push	{r12}
	str	sp, [r2]
	mov	sp, r3
	pop	{lr}
	b	context_switched_in

1:	add	sp, sp, #4
	pop	{r4-r11, pc}
	.size	context_switch_stacks, . - context_switch_stacks

	.section .note.GNU-stack, "", %progbits
