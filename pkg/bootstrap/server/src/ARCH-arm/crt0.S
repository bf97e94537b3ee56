/* Entry of the boot loader image. The first 0x30 bytes are laid out as an
   ARM Linux kernel image header so that any loader for such images can
   start it. The code runs wherever the image was loaded and first moves
   the image to its link address. r0-r3 are kept for __main throughout. */

	.syntax unified
	.arm
	.section .text.init, "ax"

	.global _start
_start:
	.rept 8
	mov	r0, r0
	.endr
	b	reloc				@ 0x20
	.word	0x016f2818			@ 0x24: magic
	.word	_start				@ 0x28: link address
	.word	_end				@ 0x2c: end of the image (set by the image tool)

reloc:						@ 0x30
	adr	r4, run				@ where run is now
	ldr	r5, run_link			@ where run belongs
	cmp	r4, r5
	beq	run

	mov	r6, #0
	mcr	p15, 0, r6, c7, c5, 0		@ invalidate the instruction cache
	mrc	p15, 0, r6, c1, c0, 0
	bic	r6, r6, #(1 << 2)		@ data cache off
	bic	r6, r6, #(1 << 12)		@ instruction cache off
	mcr	p15, 0, r6, c1, c0, 0

	ldr	r8, [r4, #(0x2c - 0xd0)]	@ end address, link space
	mov	r10, r5				@ where to go after the copy
	blo	move_behind			@ loaded below the link address

	/* Loaded above: the copy runs forward and overwrites this code, so
	   it runs from the link start, below everything that is copied. The
	   header is not copied; its end word is, for the boot loader. */
	sub	r6, r5, #0xd0
	str	r8, [r6, #0x2c]
	adr	r9, copy_down
	ldm	r9, {r7, r9, r11, r12, lr}
	stm	r6, {r7, r9, r11, r12, lr}
	b	flush

copy_down:					@ five instructions, moved
	ldr	r9, [r4], #4
	str	r9, [r5], #4
	cmp	r5, r8
	blo	copy_down
	bx	r10

move_behind:					@ backward from the end
	mov	r11, r8
	sub	r6, r8, r5
	add	r7, r4, r6
1:	ldr	r9, [r7, #-4]!
	str	r9, [r8, #-4]!
	cmp	r8, r5
	bhi	1b
	str	r11, [r5, #(0x2c - 0xd0)]	@ the header's end word, as above
	mov	r6, r10

flush:						@ jump to r6 with a clean i-cache
	mov	r7, #0
	mcr	p15, 0, r7, c7, c5, 0
	dsb
	isb
	bx	r6

run_link:
	.word	run

	.org	0xd0
run:
	mrc	p15, 0, r4, c0, c0, 0		@ MIDR
	ubfx	r5, r4, #4, #12			@ primary part number
	movw	r6, #0xb02
	cmp	r5, r6
	beq	1f
	ubfx	r5, r5, #8, #4
	cmp	r5, #0xc
	cmpne	r5, #0xd
	bne	2f
1:	mrc	p15, 0, r5, c0, c0, 5		@ MPIDR
	tst	r5, #0xf
	bne	park

2:	mrc	p15, 0, r4, c1, c0, 2		@ CPACR: full access to cp10, cp11
	orr	r4, r4, #(0xf << 20)
	mcr	p15, 0, r4, c1, c0, 2
	isb
	mrc	p15, 0, r4, c1, c0, 2
	and	r4, r4, #(0xf << 20)
	cmp	r4, #(0xf << 20)
	bne	3f
	mov	r4, #(1 << 30)			@ FPEXC.EN
	.fpu	vfpv3-d16
	vmsr	fpexc, r4
3:
	ldr	r4, stack_offset
	adr	r5, run
	add	sp, r5, r4
	bl	__main
4:	b	4b

stack_offset:
	.word	crt0_stack_high - run

	/* Secondary CPUs park here for good; the boot loader reserves this
	   code so that nothing overwrites it. */
	.global cpu_bootup_code_start, cpu_bootup_code_end
cpu_bootup_code_start:
park:
	mrc	p15, 0, r4, c1, c0, 0
	orr	r4, r4, #(1 << 12)		@ instruction cache on
	mcr	p15, 0, r4, c1, c0, 0
	msr	cpsr_c, #0xd3			@ supervisor, IRQ and FIQ masked
1:	wfi
	b	1b
cpu_bootup_code_end:
