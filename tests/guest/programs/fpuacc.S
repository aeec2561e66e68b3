# The FPU's accumulator operations, MIN.S and MAX.S, and RSQRT.S, with the
# console's clamping of infinities. The test states the results.
	.set noreorder
	.text

	.macro RESF reg
	swc1 \reg, 0($s0)
	addiu $s0, $s0, 4
	.endm

	.globl guest_main
	.type guest_main, @function
guest_main:
	la $s0, g_results
	la $t0, fpu_in
	lwc1 $f1, 0($t0)      # 2
	lwc1 $f2, 4($t0)      # 3
	lwc1 $f3, 8($t0)      # -4
	lwc1 $f4, 12($t0)     # 0.5
	lwc1 $f5, 16($t0)     # +0
	lwc1 $f6, 20($t0)     # largest finite
	lwc1 $f7, 24($t0)     # +infinity
	lwc1 $f8, 28($t0)     # NaN
	lwc1 $f9, 32($t0)     # -0
	lwc1 $f10, 36($t0)    # 16

	adda.s $f1, $f2       # acc = 5
	madd.s $f0, $f1, $f2  # 5 + 6
	RESF $f0
	msub.s $f0, $f1, $f2  # 5 - 6
	RESF $f0
	suba.s $f1, $f2       # acc = -1
	madd.s $f0, $f4, $f3  # -1 + -2
	RESF $f0
	mula.s $f1, $f2       # acc = 6
	madda.s $f1, $f2      # acc = 12
	msuba.s $f4, $f3      # acc = 14
	madd.s $f0, $f5, $f5  # acc + 0
	RESF $f0
	adda.s $f6, $f6       # overflows: clamped
	madd.s $f0, $f5, $f5
	RESF $f0
	mula.s $f7, $f1       # infinity is clamped first
	madd.s $f0, $f5, $f5
	RESF $f0
	mula.s $f3, $f6       # -max * -4
	msub.s $f0, $f6, $f1  # -max - max*2
	RESF $f0

	max.s $f0, $f1, $f3
	RESF $f0
	min.s $f0, $f1, $f3
	RESF $f0
	max.s $f0, $f8, $f1   # unordered: the first operand
	RESF $f0
	min.s $f0, $f1, $f8
	RESF $f0
	max.s $f0, $f9, $f5   # +0 is not greater than -0
	RESF $f0
	min.s $f0, $f5, $f9
	RESF $f0

	rsqrt.s $f0, $f1, $f3 # 2 / sqrt(|-4|)
	RESF $f0
	rsqrt.s $f0, $f4, $f10 # 0.5 / 4
	RESF $f0
	rsqrt.s $f0, $f3, $f5 # by +0: largest magnitude, sign of -4 xor +0
	RESF $f0
	rsqrt.s $f0, $f1, $f9 # by -0
	RESF $f0
	rsqrt.s $f0, $f7, $f10 # infinity clamped, then divided
	RESF $f0

	la $t0, g_results
	subu $t1, $s0, $t0
	srl $t1, $t1, 2
	la $t0, g_result_count
	jr $ra
	sw $t1, 0($t0)
	.size guest_main, .-guest_main

	.data
	.align 4
fpu_in:
	.word 0x40000000, 0x40400000, 0xc0800000, 0x3f000000, 0x00000000, 0x7f7fffff, 0x7f800000, 0x7fc00000
	.word 0x80000000, 0x41800000
