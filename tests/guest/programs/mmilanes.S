# Multimedia instructions on lanes of words, halfwords and bytes, saturating,
# interleaving and packing, variable shifts, HI/LO transfers and the second
# multiply pipeline. The test states the results.
	.set noreorder
	.set gp=64
	.text
	.globl guest_main
	.type guest_main, @function
guest_main:
	la $s0, g_results
	la $t0, mmi_lanes_in
	lq $t2, 0($t0)
	lq $t3, 16($t0)
	lq $t5, 32($t0)
	lw $t6, 4($t0)
	lw $t7, 20($t0)
	paddh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pcgth $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmaxh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pminh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pceqh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	paddsh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubsh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	padduh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubuh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	paddb $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubb $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pcgtb $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pceqb $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	paddub $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubub $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pcgtw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pminw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubsw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	padduw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubuw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pextuw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pextlh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pextuh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pextlb $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pextub $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	ppacw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	ppach $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	ppacb $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pinth $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pinteh $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pand $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	por $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pxor $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubsh $t4, $t3, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psubub $t4, $t3, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pcgtb $t4, $t3, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pminw $t4, $t3, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pabsw $t4, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pabsw $t4, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pabsh $t4, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pabsh $t4, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexeh $t4, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexeh $t4, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	prevh $t4, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	prevh $t4, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexch $t4, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexch $t4, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexew $t4, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexew $t4, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexcw $t4, $t2
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pexcw $t4, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psllvw $t4, $t3, $t5
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psrlvw $t4, $t3, $t5
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psravw $t4, $t3, $t5
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psllh $t4, $t3, 5
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psrlh $t4, $t3, 15
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psrah $t4, $t3, 9
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psrlw $t4, $t3, 31
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	psraw $t4, $t3, 7
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmthi $t2
	pmtlo $t3
	pmfhi $t4
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmflo $t4
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmultw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmfhi $t4
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmflo $t4
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmultuw $t4, $t2, $t3
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmfhi $t4
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	pmflo $t4
	sq $t4, 0($s0)
	addiu $s0, $s0, 16
	li $t8, 1
	li $t9, 0xfffffff0
	mthi $t8
	mtlo $t9
	mthi1 $t8
	mtlo1 $t9
	madd $t4, $t6, $t7
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mfhi $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	maddu $t4, $t6, $t7
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mfhi $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	madd1 $t4, $t6, $t7
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mfhi1 $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	maddu1 $t4, $t6, $t7
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mfhi1 $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	multu1 $t4, $t6, $t7
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mfhi1 $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	li $t8, 7
	div1 $zero, $t6, $t8
	mflo1 $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mfhi1 $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	divu1 $zero, $t6, $t8
	mflo1 $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mfhi1 $t4
	sd $t4, 0($s0)
	addiu $s0, $s0, 8
	mtsah $zero, 3
	qfsrv $t4, $t2, $t3
	sq $t4, 0($s0)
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
mmi_lanes_in:
	.word 0x7f80ff01, 0x80007fff, 0x00010002, 0xfffffffe
	.word 0x01807f02, 0xffff0001, 0x7fffffff, 0x80000000
	.word 0x00000004, 0x12345678, 0x00000023, 0x9abcdef0
