# Doubleword arithmetic, shifts and loads and stores, the unaligned doubleword
# halves, and the sign extension of word results. The test states the results.
	.set noreorder
	.set gp=64
	.text

	# Both words of a 64-bit register, low first.
	.macro RES64 reg
	sd \reg, 0($s0)
	addiu $s0, $s0, 8
	.endm

	.globl guest_main
	.type guest_main, @function
guest_main:
	la $s0, g_results
	la $t0, alu_in
	ld $s1, 0($t0)        # A = 0x0123456789abcdef
	ld $s2, 8($t0)        # B = ~A
	ld $s3, 16($t0)       # 0x8000000000000000
	ld $s4, 24($t0)       # 0x7fffffffffffffff

	daddu $t1, $s1, $s2
	RES64 $t1
	dsubu $t1, $s1, $s2
	RES64 $t1
	dsll $t1, $s1, 4
	RES64 $t1
	dsrl $t1, $s2, 8
	RES64 $t1
	dsra $t1, $s2, 8
	RES64 $t1
	dsll32 $t1, $s1, 4
	RES64 $t1
	dsrl32 $t1, $s2, 4
	RES64 $t1
	dsra32 $t1, $s2, 4
	RES64 $t1
	li $t2, 68
	dsllv $t1, $s1, $t2
	RES64 $t1
	li $t2, 40
	dsrlv $t1, $s2, $t2
	RES64 $t1
	li $t2, 63
	dsrav $t1, $s3, $t2
	RES64 $t1
	daddiu $t1, $s4, 1
	RES64 $t1
	daddiu $t1, $s1, -1
	RES64 $t1
	dadd $t1, $s1, $s2
	RES64 $t1
	dsub $t1, $s4, $s1
	RES64 $t1
	daddi $t1, $s3, -0
	RES64 $t1

	# Comparisons see all 64 bits.
	slt $t1, $s3, $s4
	RES64 $t1
	sltu $t1, $s3, $s4
	RES64 $t1
	sltiu $t1, $s3, -1
	RES64 $t1

	# Word results are sign-extended into the doubleword.
	li $t2, 0x7fffffff
	addiu $t1, $t2, 1
	RES64 $t1
	li $t2, 0x40000000
	sll $t1, $t2, 1
	RES64 $t1
	lui $t1, 0x8000
	RES64 $t1
	srl $t1, $s1, 0       # the low word of A, sign-extended
	RES64 $t1

	# Unaligned doubleword loads: bytes 3..10 of 00 01 02 .. 0f.
	la $t0, bytes_in
	dli $t1, 0xaaaaaaaaaaaaaaaa
	ldr $t1, 3($t0)
	RES64 $t1
	ldl $t1, 10($t0)
	RES64 $t1
	dli $t1, 0xaaaaaaaaaaaaaaaa
	ldl $t1, 7($t0)       # the whole doubleword at offset 0
	RES64 $t1
	dli $t1, 0xaaaaaaaaaaaaaaaa
	ldr $t1, 8($t0)       # the whole doubleword at offset 8
	RES64 $t1
	dli $t1, 0xaaaaaaaaaaaaaaaa
	ldl $t1, 8($t0)       # one byte into the top
	RES64 $t1

	# Unaligned doubleword stores into ff-filled bytes at offset 5.
	la $t0, bytes_out
	dli $t1, 0x1122334455667788
	sdr $t1, 5($t0)
	sdl $t1, 12($t0)
	lw $t2, 0($t0)
	sw $t2, 0($s0)
	lw $t2, 4($t0)
	sw $t2, 4($s0)
	lw $t2, 8($t0)
	sw $t2, 8($s0)
	lw $t2, 12($t0)
	sw $t2, 12($s0)
	addiu $s0, $s0, 16
	sd $s1, 16($t0)
	ld $t2, 16($t0)
	RES64 $t2

	la $t0, g_results
	subu $t1, $s0, $t0
	srl $t1, $t1, 2
	la $t0, g_result_count
	jr $ra
	sw $t1, 0($t0)
	.size guest_main, .-guest_main

	.data
	.align 4
alu_in:
	.dword 0x0123456789abcdef, 0xfedcba9876543210, 0x8000000000000000, 0x7fffffffffffffff
bytes_in:
	.byte 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
bytes_out:
	.fill 24, 1, 0xff
