/* Clears one 4 KB page: eight zero words a store, four stores a step. */

	.syntax unified
	.arm
	.text
	.global	clear_page
	.type	clear_page, %function
clear_page:
	push	{r4-r7, lr}
	mov	r1, #0
	mov	r2, #0
	mov	r3, #0
	mov	r4, #0
	mov	r5, #0
	mov	r6, #0
	mov	r7, #0
	mov	r12, #0
	add	lr, r0, #4096
1:	stmia	r0!, {r1-r7, r12}
	stmia	r0!, {r1-r7, r12}
	stmia	r0!, {r1-r7, r12}
	stmia	r0!, {r1-r7, r12}
	cmp	r0, lr
	bne	1b
	pop	{r4-r7, pc}
	.size	clear_page, . - clear_page
	.section .note.GNU-stack, "", %progbits
