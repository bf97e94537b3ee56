/* The kernel's physical start code: entered by the boot loader in HYP mode
   with the MMU off. It builds the boot HYP page table (2 MB identity
   blocks for the RAM of the kernel info page, the image at 0xf0000000),
   turns the MMU on and jumps to the virtual entry. Position-independent:
   the few absolute words it keeps are moved by the load offset. */

	.syntax unified
	.arm
	.arch_extension virt

#define PHYS_OFFSET	0xb0000000
#define BLOCK_ATTR	0x709		/* normal write-back, inner shareable, AF */
#define SZ_2M		0x200000
#define MAIR_VALUE	0xff4400
#define HTCR_VALUE	0x80003500
#define HSCTLR_VALUE	0x1025
#define MD_TYPE_CONVENTIONAL 1

	.section .text.phys_start, "ax"
	.global _start_phys
_start_phys:
	adr	r4, _start_phys
	ldr	r0, stack_offset
	add	sp, r4, r0
	ldr	r5, linked_start
	subs	r11, r4, r5			/* r11: load offset */
	beq	1f
	adr	r1, load_offset
	str	r11, [r1]
	adr	r1, kip_phys
	ldr	r0, [r1]
	add	r0, r0, r11
	str	r0, [r1]
	adr	r1, image_end_phys
	ldr	r0, [r1]
	add	r0, r0, r11
	str	r0, [r1]
1:
	/* r10: level-1 table, r9: first of the four level-2 tables (physical) */
	ldr	r10, boot_l1_virt
	sub	r10, r10, #PHYS_OFFSET
	add	r10, r10, r11
	ldr	r9, boot_l2_virt
	sub	r9, r9, #PHYS_OFFSET
	add	r9, r9, r11

	/* Clear the tables: 4 x 4 KB level 2, 32 bytes level 1. */
	mov	r0, r9
	add	r1, r9, #0x4000
	mov	r2, #0
	mov	r3, #0
2:	strd	r2, r3, [r0], #8
	cmp	r0, r1
	blo	2b
	mov	r0, #0
3:	strd	r2, r3, [r10, r0]
	add	r0, r0, #8
	cmp	r0, #32
	blo	3b

	/* Level 1: four table descriptors. */
	mov	r0, #0
4:	add	r2, r9, r0, lsl #12
	orr	r2, r2, #3
	mov	r3, #0
	add	r1, r10, r0, lsl #3
	strd	r2, r3, [r1]
	add	r0, r0, #1
	cmp	r0, #4
	blo	4b

	ldr	r0, =MAIR_VALUE
	mcr	p15, 0, r0, c10, c2, 0		/* MAIR0 */

	/* Identity blocks for every conventional RAM descriptor; empty
	   descriptors become free slots. */
	ldr	r4, kip_phys
	ldr	r0, [r4, #0x54]			/* mem_info: offset << 16 | slots */
	uxth	r6, r0				/* slots */
	add	r5, r4, r0, lsr #16		/* first descriptor */
5:	cmp	r6, #0
	beq	8f
	ldr	r0, [r5]
	ldr	r8, [r5, #4]
	orr	r8, r8, #0x3f0
	orr	r8, r8, #0x00f			/* r8: inclusive end */
	bic	r2, r0, #0x3f0
	bic	r2, r2, #0x00f			/* start */
	cmp	r8, r2
	bhi	6f
	bic	r0, r0, #0xf			/* type 0: free */
	str	r0, [r5]
	b	7f
6:	and	r3, r0, #0xf
	cmp	r3, #MD_TYPE_CONVENTIONAL
	bne	7f
	tst	r0, #0x200			/* virtual */
	bne	7f
	/* From the start rounded down to 2 MB, so that the last block
	   is not skipped when the start is unaligned. */
	lsr	r2, r2, #21
	lsl	r2, r2, #21
9:	mov	r0, r2
	bl	map_block
	adds	r2, r2, #SZ_2M
	bcs	7f				/* wrapped past 4 GB */
	cmp	r2, r8
	bls	9b
7:	add	r5, r5, #8
	sub	r6, r6, #1
	b	5b
8:
	/* The image at 0xf0000000, from the kernel info page's 2 MB block. */
	ldr	r7, kip_phys
	lsr	r7, r7, #21
	lsl	r7, r7, #21
	ldr	r8, image_end_phys
	ldr	r0, =(SZ_2M - 1)
	add	r8, r8, r0
	lsr	r8, r8, #21
	lsl	r8, r8, #21
	mov	r2, #0xf0000000
10:	cmp	r7, r8
	bhs	11f
	mov	r0, r2
	mov	r1, r7
	bl	map_block_at
	add	r7, r7, #SZ_2M
	add	r2, r2, #SZ_2M
	b	10b
11:
	bl	dcache_clean_inv_setway

	ldr	r0, =HTCR_VALUE
	mcr	p15, 4, r0, c2, c0, 2		/* HTCR */
	ldr	r0, =MAIR_VALUE
	mcr	p15, 4, r0, c10, c2, 0		/* HMAIR0 */
	mov	r1, #0
	mcrr	p15, 4, r10, r1, c2		/* HTTBR */
	dsb	ish
	mcr	p15, 4, r0, c8, c7, 0		/* TLBIALLH */
	mcr	p15, 4, r0, c8, c7, 4		/* TLBIALLNSNH */
	dsb	ish
	ldr	r0, =HSCTLR_VALUE
	mcr	p15, 4, r0, c1, c0, 0		/* HSCTLR: MMU, caches on */
	isb

	ldr	r0, virt_entry
	blx	r0
12:	b	12b

/* map_block: r0 = physical address, identity-mapped. */
map_block:
	mov	r1, r0
/* map_block_at: r0 = virtual address, r1 = physical address; 2 MB block. */
map_block_at:
	push	{r2, r3, lr}
	lsr	r3, r0, #30			/* level-2 table */
	add	r3, r9, r3, lsl #12
	ubfx	r2, r0, #21, #9
	add	r3, r3, r2, lsl #3
	lsr	r2, r1, #21
	lsl	r2, r2, #21
	orr	r2, r2, #(BLOCK_ATTR & 0xff)
	orr	r2, r2, #(BLOCK_ATTR & 0xf00)
	str	r2, [r3]
	mov	r2, #0
	str	r2, [r3, #4]
	pop	{r2, r3, pc}

/* Clean and invalidate every data cache level below the level of
   coherency by set/way. Uses r0-r3, r12 as scratch (r4-r8 saved). */
dcache_clean_inv_setway:
	push	{r4-r8, lr}
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		/* ICIALLU */
	mrc	p15, 1, r0, c0, c0, 1		/* CLIDR */
	ubfx	r3, r0, #24, #3			/* level of coherency */
	lsl	r3, r3, #1
	mov	r12, #0				/* level << 1 */
1:	cmp	r12, r3
	bhs	5f
	add	r2, r12, r12, lsr #1		/* 3 x level */
	lsr	r1, r0, r2
	and	r1, r1, #7			/* cache type of this level */
	cmp	r1, #2
	blo	4f				/* none or instruction only */
	mcr	p15, 2, r12, c0, c0, 0		/* CSSELR */
	isb
	mrc	p15, 1, r1, c0, c0, 0		/* CCSIDR */
	and	r2, r1, #7
	add	r2, r2, #4			/* log2 line length */
	ubfx	r4, r1, #3, #10			/* ways - 1 */
	clz	r5, r4				/* way shift */
	ubfx	r6, r1, #13, #15		/* sets - 1 */
2:	mov	r7, r4				/* way */
3:	lsl	r8, r7, r5
	orr	r8, r8, r12
	orr	r8, r8, r6, lsl r2
	mcr	p15, 0, r8, c7, c14, 2		/* DCCISW */
	subs	r7, r7, #1
	bge	3b
	subs	r6, r6, #1
	bge	2b
4:	add	r12, r12, #2
	b	1b
5:	mov	r0, #0
	mcr	p15, 2, r0, c0, c0, 0
	mcr	p15, 0, r0, c7, c5, 0		/* ICIALLU */
	dsb
	isb
	pop	{r4-r8, pc}

	.ltorg

	.balign	4
linked_start:	.word	_start_phys
stack_offset:	.word	boot_stack_top - _start_phys
	.global	kernel_load_offset
load_offset:
kernel_load_offset:
		.word	0
kip_phys:	.word	0xf0002000 - PHYS_OFFSET
image_end_phys:	.word	_kernel_image_end_phys
boot_l1_virt:	.word	boot_l1_table
boot_l2_virt:	.word	boot_l2_tables
virt_entry:	.word	kernel_virtual_entry

	.balign	8
	.space	2048
boot_stack_top:

/* The boot translation tables, kept: the level-1 table is the root of the
   kernel's own table for good. */
	.section .bss.boot_tables, "aw", %nobits
	.balign	4096
	.global	boot_l2_tables
boot_l2_tables:
	.space	4 * 4096
	.balign	32
	.global	boot_l1_table
boot_l1_table:
	.space	32

/* The stack of start-up until the kernel thread runs. Like a thread
   block it is 4 KB aligned: its bottom reads as the context of CPU 0. */
	.section .bss.boot_stack, "aw", %nobits
	.balign	4096
	.space	4096
	.global	boot_stack_end
boot_stack_end:

/* The virtual entry: first instruction at 0xf0005000. */
	.section .text.virt_entry, "ax"
	.global	kernel_virtual_entry
kernel_virtual_entry:
	ldr	sp, =boot_stack_end
	bl	kernel_startup
1:	b	1b
	.ltorg
