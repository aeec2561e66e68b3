# Start routine under qemu-mipsel: the program, then its results on stdout.
	.set noreorder
	.text
	.globl __start
	.type __start, @function
__start:
	jal guest_main
	nop
	jal guest_report
	nop
1:	b 1b
	nop
	.size __start, .-__start
