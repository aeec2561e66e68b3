# An instruction word the generator does not know (opcode 59).
	.set noreorder
	.text
	.globl _start
	.type _start, @function
_start:
	nop
	.word 0xec000000
	jr $ra
	nop
	.size _start, .-_start
