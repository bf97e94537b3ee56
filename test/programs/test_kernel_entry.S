/* Entry of the test kernel: entered at its ELF entry with the MMU off, in
   HYP or supervisor mode, r0-r3 unused. Every exception ends in a report
   line and power-off, so a bad pointer handed over by the boot loader
   fails a test at once instead of hanging it. */

	.syntax unified
	.arm
	.arch_extension sec
	.arch_extension virt

	.equ	MODE_MASK, 0x1f
	.equ	MODE_HYP, 0x1a
	.equ	SCTLR_V, 1 << 13		@ high vectors
	.equ	PSCI_SYSTEM_OFF, 0x84000008
	.equ	PSCI_CPU_ON, 0x84000003

	.section .text.entry, "ax"
	.global	_start
_start:
	cpsid	aif
	ldr	sp, =tk_stack_top
	ldr	r0, =tk_vectors
	mrs	r1, cpsr
	and	r1, r1, #MODE_MASK
	cmp	r1, #MODE_HYP
	mcreq	p15, 4, r0, c12, c0, 0		@ HVBAR
	beq	1f
	mrc	p15, 0, r2, c1, c0, 0
	bic	r2, r2, #SCTLR_V
	mcr	p15, 0, r2, c1, c0, 0
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
1:	isb

	ldr	r0, =tk_bss_start
	ldr	r1, =tk_bss_end
	mov	r2, #0
2:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	2b

	bl	tk_main
	b	tk_power_off

	.global	tk_power_off
tk_power_off:
	ldr	r0, =PSCI_SYSTEM_OFF
	smc	#0
	b	.

	.global	tk_cpu_on
tk_cpu_on:
	mov	r2, r1
	mov	r1, r0
	ldr	r0, =PSCI_CPU_ON
	mov	r3, #0
	smc	#0
	bx	lr

	.text
	.balign	32
tk_vectors:
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
	b	tk_vector\n
	.endr
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
tk_vector\n:
	mov	r0, #\n
	b	tk_trap
	.endr

/* r0 the vector number; the return address in r1: HYP mode keeps it in
   ELR_hyp, every other mode in its lr. A stack of its own, as the main
   stack still holds the console. Nothing returns from here. */
tk_trap:
	mrs	r2, cpsr
	and	r2, r2, #MODE_MASK
	cmp	r2, #MODE_HYP
	mrseq	r1, ELR_hyp
	movne	r1, lr
	ldr	sp, =tk_trap_stack_top
	bl	tk_exception
	b	tk_power_off
