/* The hypervisor exception vectors. Until the trap entry takes over, any
   exception that reaches the kernel is reported and stops it. */

	.syntax unified
	.arm
	.arch_extension virt

	.section .text, "ax"
	.balign	32
	.global	hyp_vector_base
hyp_vector_base:
	b	.			/* reset */
	b	vec_undef
	b	vec_hvc
	b	vec_pabt
	b	vec_dabt
	b	vec_trap
	b	vec_irq
	b	vec_fiq

	.macro	unexpected name, number
\name:
	mov	r0, #\number
	b	report
	.endm

	unexpected vec_undef, 1
	unexpected vec_hvc, 2
	unexpected vec_pabt, 3
	unexpected vec_dabt, 4
	unexpected vec_trap, 5
	unexpected vec_irq, 6
	unexpected vec_fiq, 7

report:
	mrs	r1, elr_hyp
	mrc	p15, 4, r2, c5, c2, 0	/* HSR */
	ldr	sp, =boot_stack_end
	bl	hyp_unexpected_exception
	b	.
	.ltorg
