# A system call with more of the function after it than its return.
	.set noreorder
	.text
	.globl _start
	.type _start, @function
_start:
	li $v1, 35
	syscall
	addiu $v0, $v0, 1
	jr $ra
	nop
	.size _start, .-_start
