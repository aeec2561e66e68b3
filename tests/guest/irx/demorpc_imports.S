# The demonstration module's one import.
	.set noreorder
	.text
	.align 4
	.word 0x41e00000
	.word 0
	.half 0x0101, 0
	.ascii "sifcmd\0\0"
	.globl sceSifRegisterRpc
sceSifRegisterRpc:
	jr $ra
	addiu $0, $0, 17
	.word 0, 0
