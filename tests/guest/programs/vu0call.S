# VCALLMS from translated code: the VU0 registers survive a micro program that
# does nothing, and a start with no room for an instruction pair runs nothing
# and resets the flags, Q and R. The test states the results.
	.set noreorder
	.text
	.globl guest_main
	.type guest_main, @function
guest_main:
	la $s0, g_results
	# At 8 in VU0 micro memory: a pair of NOPs with the E bit, then the pair it runs.
	li $t0, 0x11000008
	li $t1, 0x8000033c
	sw $t1, 0($t0)
	li $t2, 0x400002ff
	sw $t2, 4($t0)
	sw $t1, 8($t0)
	li $t2, 0x000002ff
	sw $t2, 12($t0)

	la $t0, vu_in
	lqc2 $vf1, 0($t0)
	li $t1, 0x12345
	ctc2 $t1, $vi5
	vcallms 8
	sqc2 $vf1, 0($s0)
	sqc2 $vf0, 16($s0)
	cfc2 $t1, $vi5
	sw $t1, 32($s0)
	addiu $s0, $s0, 36

	li $t1, 0x40000000
	ctc2 $t1, $22
	ctc2 $t1, $20
	li $t1, 7
	ctc2 $t1, $18
	ctc2 $t1, $17
	vcallms 0x1000
	cfc2 $t1, $22
	sw $t1, 0($s0)
	cfc2 $t1, $20
	sw $t1, 4($s0)
	cfc2 $t1, $18
	sw $t1, 8($s0)
	cfc2 $t1, $17
	sw $t1, 12($s0)
	addiu $s0, $s0, 16

	la $t0, g_results
	subu $t1, $s0, $t0
	srl $t1, $t1, 2
	la $t0, g_result_count
	jr $ra
	sw $t1, 0($t0)
	.size guest_main, .-guest_main

	.data
	.align 4
vu_in:
	.float 1.5, -2.0, 3.25, 100.0
