# Traps, BREAK and trapping arithmetic, in and out of delay slots, with the
# Cause and EPC they leave; ERET and the COP0 registers translated code keeps.
# The test states the results.
	.set noreorder
	.set gp=64
	.text

	.macro RES reg
	sw \reg, 0($s0)
	addiu $s0, $s0, 4
	.endm

	# Cause's code and BD bits, and EPC less the expected address; then clears
	# Cause, EPC and Status.EXL for the next case.
	.macro CHECK expected
	mfc0 $t8, $13
	li $t9, 0x8000007c
	and $t8, $t8, $t9
	RES $t8
	mfc0 $t8, $14
	la $t9, \expected
	subu $t8, $t8, $t9
	RES $t8
	CLEAR
	.endm

	# Nothing raised: Cause's code and BD bits and EPC as they are.
	.macro NONE
	mfc0 $t8, $13
	li $t9, 0x8000007c
	and $t8, $t8, $t9
	RES $t8
	mfc0 $t8, $14
	RES $t8
	CLEAR
	.endm

	.macro CLEAR
	mtc0 $zero, $13
	mtc0 $zero, $14
	mfc0 $t8, $12
	li $t9, 0xfffffffd
	and $t8, $t8, $t9
	mtc0 $t8, $12
	.endm

	.globl guest_main
	.type guest_main, @function
guest_main:
	la $s0, g_results
	CLEAR

	# Traps, taken and not, compared as 64-bit values.
t_teq:	teq $zero, $zero
	mfc0 $t8, $12
	andi $t8, $t8, 2
	RES $t8
	CHECK t_teq
	tne $zero, $zero
	NONE
	li $t0, 5
t_tgei:	tgei $t0, 5
	CHECK t_tgei
	tlti $t0, 5
	NONE
	li $t0, -1
	li $t1, 1
	tltu $t0, $t1
	NONE
t_tlt:	tlt $t0, $t1
	CHECK t_tlt
	dli $t2, 0x100000000
	li $t3, 1
t_tgeu:	tgeu $t2, $t3
	CHECK t_tgeu
	teqi $t2, 0
	NONE

t_break:
	break
	CHECK t_break

	# Trapping arithmetic: on overflow the destination keeps its value.
	li $t0, 0x7fffffff
	li $t1, 1
	li $t2, 0x1234
t_add:	add $t2, $t0, $t1
	RES $t2
	CHECK t_add
t_addi:	addi $t2, $t0, 1
	RES $t2
	CHECK t_addi
	li $t3, 0x80000000
t_sub:	sub $t2, $t3, $t1
	RES $t2
	CHECK t_sub
	dli $t3, 0x7fffffffffffffff
t_dadd:	dadd $t2, $t3, $t1
	RES $t2
	CHECK t_dadd
	dadd $t2, $t0, $t1
	RES $t2
	dsrl32 $t4, $t2, 0
	RES $t4
	NONE
	dli $t3, 0x8000000000000000
t_dsub:	dsub $t2, $t3, $t1
	RES $t2
	CHECK t_dsub
	dli $t3, 0x7fffffffffffffff
	li $t2, 0x55
t_daddi:
	daddi $t2, $t3, 1
	RES $t2
	CHECK t_daddi

	# In a delay slot: EPC names the branch and Cause.BD is set.
t_beq:	beq $zero, $zero, 1f
	teq $zero, $zero
1:	CHECK t_beq
t_bne:	bne $zero, $zero, 1f
	break
1:	CHECK t_bne
	beql $zero, $t1, 1f
	break
1:	NONE
t_j:	j 1f
	add $t2, $t0, $t1
1:	CHECK t_j
	li $t5, 0x70000000
	li $t2, 0x77
t_lw:	beq $zero, $zero, 1f
	lw $t2, 2($t5)
1:	RES $t2
	CHECK t_lw
t_sw:	sw $t1, 1($t5)
	CHECK t_sw

	# EPC is written again while EXL is still set.
	teq $zero, $zero
t_second:
	break
	CHECK t_second

	# ERET: to EPC clearing EXL, or with ERL set to ErrorEPC clearing ERL only.
	la $t0, after_eret
	mtc0 $t0, $14
	mfc0 $t1, $12
	ori $t1, $t1, 2
	mtc0 $t1, $12
	li $t2, 0
	eret
	li $t2, 1
after_eret:
	RES $t2
	mfc0 $t1, $12
	andi $t1, $t1, 6
	RES $t1
	la $t0, after_erl
	mtc0 $t0, $30
	mtc0 $zero, $14
	mfc0 $t1, $12
	ori $t1, $t1, 6
	mtc0 $t1, $12
	eret
	li $t2, 1
after_erl:
	RES $t2
	mfc0 $t1, $12
	andi $t1, $t1, 6
	RES $t1
	CLEAR

	# Wired keeps 6 bits and resets Random; EI and DI; MFC0 sign-extends.
	li $t0, 0x47
	mtc0 $t0, $6
	mfc0 $t1, $6
	RES $t1
	mfc0 $t1, $1
	RES $t1
	li $t9, 0x10000
	ei
	mfc0 $t1, $12
	and $t1, $t1, $t9
	RES $t1
	di
	mfc0 $t1, $12
	and $t1, $t1, $t9
	RES $t1
	li $t0, 0x80001234
	mtc0 $t0, $14
	mfc0 $t1, $14
	dsrl32 $t1, $t1, 0
	RES $t1
	mtc0 $zero, $14

	la $t0, g_results
	subu $t1, $s0, $t0
	srl $t1, $t1, 2
	la $t0, g_result_count
	jr $ra
	sw $t1, 0($t0)
	.size guest_main, .-guest_main
