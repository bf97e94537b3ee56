/* The page through which application CPUs enter the kernel: PSCI starts
   them at its physical address with the MMU off. The boot CPU fills the
   variables before it starts them; one CPU at a time passes the lock and
   runs on the page's small stack until it has a thread of its own. */

	.syntax unified
	.arm
	.arch_extension virt

#define HSCTLR_VALUE	0x1025

	.section .trampoline, "awx"
	.balign	4096
	.global	app_cpu_trampoline
app_cpu_trampoline:
	mrs	r0, cpsr
	orr	r0, r0, #0x1c0			/* A, I and F masked */
	msr	cpsr_c, r0
	adr	r0, app_cpu_trampoline
	mcr	p15, 0, r0, c7, c11, 1		/* DCCMVAU of this line */
	dsb	sy
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		/* ICIALLU */
	mcr	p15, 0, r0, c7, c5, 6		/* BPIALL */
	isb
	dsb	sy

	/* Cortex-A5 to A17: SMP coherency on. */
	mrc	p15, 0, r0, c0, c0, 0
	ldr	r1, =0xff0fff00
	and	r0, r0, r1
	ldr	r1, =0x410fc000
	cmp	r0, r1
	bne	1f
	mrc	p15, 0, r0, c1, c0, 1
	tst	r0, #0x40
	orreq	r0, r0, #0x41
	mcreq	p15, 0, r0, c1, c0, 1
1:
	mcr	p15, 4, r0, c8, c7, 0		/* TLBIALLH */
	mcr	p15, 4, r0, c8, c7, 4		/* TLBIALLNSNH */
	ldr	r0, tramp_htcr
	mcr	p15, 4, r0, c2, c0, 2		/* HTCR */
	ldr	r0, tramp_hmair0
	mcr	p15, 4, r0, c10, c2, 0		/* HMAIR0 */
	ldr	r0, tramp_l1_phys
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		/* HTTBR */
	dsb	ish
	ldr	r0, =HSCTLR_VALUE
	mcr	p15, 4, r0, c1, c0, 0		/* HSCTLR */
	isb
	ldr	r0, tramp_sctlr
	mcr	p15, 0, r0, c1, c0, 0		/* SCTLR of the guests */
	mrc	p15, 0, r0, c2, c0, 0		/* TTBR0, as a barrier */
	ldr	pc, =app_cpu_virtual

	.ltorg

	.balign	4
	.global	tramp_sctlr, tramp_l1_phys, tramp_htcr, tramp_hmair0
tramp_sctlr:	.word	0
tramp_l1_phys:	.word	0
tramp_htcr:	.word	0
tramp_hmair0:	.word	0

app_cpu_virtual:
	adr	r1, tramp_lock
	mov	r2, #2
2:	ldrex	r0, [r1]
	cmp	r0, #0
	wfene
	bne	2b
	strex	r0, r2, [r1]
	cmp	r0, #0
	bne	2b
	dmb
	mcr	p15, 4, r0, c8, c7, 0		/* TLBIALLH */
	dsb
	ldr	sp, =tramp_stack_top
	bl	kernel_main_app_cpu
3:	b	3b

	.balign	4
	.ltorg

	.balign	4
	.global	tramp_lock
tramp_lock:	.word	0
	.balign	8
	.space	1024
tramp_stack_top:
