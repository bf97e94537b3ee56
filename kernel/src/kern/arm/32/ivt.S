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

/* Debugger entries from kernel code: a frame as a trap would leave it
   (pfa -1, the entry code, r0-r12, sp at the call, the return address as
   kernel lr and pc, the psr), interrupts off, then the nested-trap
   handler. The registers come back from the frame, which the debugger may
   have changed, and so does the caller's interrupt mask. */
	.macro	debugger_entry name, code
	.global	\name
	.type	\name, %function
\name:
	sub	sp, sp, #20
	str	lr, [sp, #4]		/* user lr: no role here */
	str	lr, [sp, #8]		/* kernel lr */
	str	lr, [sp, #12]		/* pc */
	add	lr, sp, #20
	str	lr, [sp, #0]		/* sp at the call */
	mrs	lr, cpsr
	str	lr, [sp, #16]
	cpsid	if
	push	{r0-r12}
	mvn	r4, #0
	ldr	r5, =\code
	push	{r4, r5}		/* pfa, error */
	mov	r0, sp
	bl	nested_trap_handler
	add	sp, sp, #8
	pop	{r0-r12}
	ldr	lr, [sp, #16]
	msr	cpsr_c, lr		/* the caller's I and F bits */
	ldr	lr, [sp, #12]
	add	sp, sp, #20
	bx	lr
	.size	\name, . - \name
	.endm

	debugger_entry enter_debugger, 0xcc000000
	debugger_entry enter_debugger_text, 0xcc000001
	debugger_entry run_debugger_commands, 0xcc000002
	debugger_entry enter_debugger_ipi, 0xcc000003

/* call_on_stack(frame, cpu, stack end, function): the function's result. */
	.global	call_on_stack
	.type	call_on_stack, %function
call_on_stack:
	push	{r4, lr}
	mov	r4, sp
	mov	sp, r2
	blx	r3
	mov	sp, r4
	pop	{r4, pc}
	.size	call_on_stack, . - call_on_stack

/* Trampolines: a frame redirected to one returns here by the return
   path's ERET, in HYP mode with interrupts masked, on the top of the
   thread's block and with the user's registers restored. A new frame is
   built (its pc and psr are the handler's to fill) and left through the
   return path. */
	.macro	frame_trampoline name, handler
	.global	\name
	.type	\name, %function
\name:
	sub	sp, sp, #20
	str	lr, [sp, #4]
	mrs	lr, sp_usr
	str	lr, [sp, #0]
	push	{r0-r12}
	sub	sp, sp, #8
	mov	r0, sp
	bl	\handler
	b	return_from_trap
	.size	\name, . - \name
	.endm

	/* Exchange registers "TrExc": the thread reports an exception. */
	frame_trampoline thread_trigger_exception_trampoline, thread_trigger_exception
	/* An upcall that could not use the trap frame at hand. */
	frame_trampoline vcpu_upcall_trampoline, vcpu_upcall_entry

	.ltorg

	.data
	.balign	4
	.global	irq_handler_word
irq_handler_word:
	.word	invalid_irq_handler
