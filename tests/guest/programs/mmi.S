# Multimedia, quadword and VU0 macro instructions; the test states the results.
	.set noreorder
	.text
	.globl guest_main
	.type guest_main, @function
guest_main:
	la $t0, mmi_in
	la $t1, g_results
	lq $t2, 0($t0)
	lq $t3, 16($t0)
	paddw $t4, $t2, $t3
	sq $t4, 0($t1)
	psubw $t4, $t2, $t3
	sq $t4, 16($t1)
	pextlw $t4, $t2, $t3
	sq $t4, 32($t1)
	pcpyld $t4, $t2, $t3
	sq $t4, 48($t1)
	pcpyud $t4, $t2, $t3
	sq $t4, 64($t1)
	pmaxw $t4, $t2, $t3
	sq $t4, 80($t1)
	pceqw $t4, $t2, $t2
	sq $t4, 96($t1)
	pnor $t4, $t2, $t3
	sq $t4, 112($t1)
	psllw $t4, $t2, 4
	sq $t4, 128($t1)
	mtsab $zero, 4
	qfsrv $t4, $t2, $t3
	sq $t4, 144($t1)
	li $t5, 100000
	li $t6, 300000
	mult1 $t5, $t6
	mflo1 $t7
	sw $t7, 160($t1)
	mfhi1 $t7
	sw $t7, 164($t1)
	plzcw $t4, $t2
	prot3w $t6, $t4
	sw $t4, 168($t1)
	sw $t6, 172($t1)
	paddsw $t4, $t2, $t3
	sq $t4, 176($t1)
	pcpyh $t4, $t3
	sq $t4, 192($t1)
	lqc2 $vf1, 32($t0)
	lqc2 $vf2, 48($t0)
	vadd.xyzw $vf3, $vf1, $vf2
	sqc2 $vf3, 208($t1)
	vmul.xy $vf4, $vf1, $vf2
	qmfc2 $t4, $vf4
	sq $t4, 224($t1)
	li $t5, 0x12345
	ctc2 $t5, $vi5
	cfc2 $t7, $vi5
	sw $t7, 240($t1)
	la $t8, g_result_count
	li $t9, 61
	jr $ra
	sw $t9, 0($t8)
	.size guest_main, .-guest_main

	.data
	.align 4
mmi_in:
	.word 1, 2, 3, 4
	.word 10, 20, 0x7fffffff, -5
	.float 1.0, 2.0, 3.0, 4.0
	.float 0.5, 0.5, 0.5, 0.5
