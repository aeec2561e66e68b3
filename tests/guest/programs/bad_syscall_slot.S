# A system call in a branch delay slot.
	.set noreorder
	.text
	.globl _start
	.type _start, @function
_start:
	li $v1, 35
	beq $v1, $zero, 1f
	syscall
1:	jr $ra
	nop
	.size _start, .-_start
