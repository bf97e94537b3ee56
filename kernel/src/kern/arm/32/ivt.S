/* The hypervisor exception vectors and the entry stubs. Every trap of a
   thread enters at the hyp-trap vector and builds the 20-word frame at the
   top of the thread's block; exceptions of HYP mode itself are kernel
   faults; IRQs and FIQs go to the handler the interrupt controller sets. */

	.syntax unified
	.arm
	.arch_extension virt

#define FRAME_USP	(15 * 4)

	.section .text, "ax"
	.balign	32
	.global	hyp_vector_base
hyp_vector_base:
	b	.			/* reset: not taken in HYP mode */
	b	vec_undef
	b	vec_hvc
	b	vec_pabt
	b	vec_dabt
	b	vec_hyp_trap
	b	vec_irq
	b	vec_irq			/* FIQ shares the IRQ stub */

/* The frame's upper five words: user sp, user lr, kernel lr, pc, psr. */
	.macro	save_upper
	sub	sp, sp, #20
	clrex
	str	lr, [sp, #4]		/* user lr: HYP mode shares it */
	mrs	lr, elr_hyp
	str	lr, [sp, #12]		/* pc */
	mrs	lr, spsr
	str	lr, [sp, #16]		/* psr */
	mrs	lr, sp_usr
	str	lr, [sp, #0]		/* user sp */
	.endm

	.macro	restore_upper_and_return
	cpsid	aif
	ldr	lr, [sp, #16]
	msr	spsr_cxsf, lr
	ldr	lr, [sp, #12]
	msr	elr_hyp, lr
	ldr	lr, [sp, #0]
	msr	sp_usr, lr
	ldr	lr, [sp, #4]
	add	sp, sp, #20
	eret
	.endm

/* The whole frame; sp then points at it. */
	.macro	save_frame
	save_upper
	push	{r0-r12}
	sub	sp, sp, #8		/* pfa, error */
	.endm

vec_hyp_trap:
	save_frame
	mov	r0, sp
	bl	hyp_trap_dispatch
	/* falls through */

	.global	return_from_trap
return_from_trap:
	add	sp, sp, #8
	pop	{r0-r12}
	restore_upper_and_return

	.macro	kernel_fault_stub name, code
\name:
	save_frame
	mov	r0, sp
	mov	r1, #\code
	bl	kernel_fault
	b	.
	.endm

	kernel_fault_stub vec_undef, 0
	kernel_fault_stub vec_hvc, 1
	kernel_fault_stub vec_pabt, 2
	kernel_fault_stub vec_dabt, 3

/* IRQ: the caller-saved registers, the user sp and lr, pc and psr; the
   stack is aligned to 8 bytes for the handler. */
vec_irq:
	save_upper
	push	{r0-r3, r12}
	mov	r1, sp
	and	r2, sp, #7
	sub	sp, sp, r2
	push	{r1, r2}		/* the unaligned sp, kept across the call */
	ldr	r0, =irq_handler_word
	ldr	r0, [r0]
	blx	r0
	pop	{r1, r2}
	mov	sp, r1
	pop	{r0-r3, r12}
	restore_upper_and_return

	.ltorg

	.data
	.balign	4
	.global	irq_handler_word
irq_handler_word:
	.word	invalid_irq_handler
