# Start routine on the console: a stack of our own, the program, then ExitThread.
	.set noreorder
	.text
	.globl _start
	.type _start, @function
_start:
	la $sp, guest_stack_top
	jal guest_main
	nop
	jal guest_done
	nop
	jal guest_exit_thread
	nop
	.size _start, .-_start

	# The harness puts its own function in this one's slot to learn that the
	# program finished.
	.globl guest_done
	.type guest_done, @function
guest_done:
	jr $ra
	nop
	.size guest_done, .-guest_done

	.globl guest_exit_thread
	.type guest_exit_thread, @function
guest_exit_thread:
	li $v1, 35
	syscall
	jr $ra
	nop
	.size guest_exit_thread, .-guest_exit_thread

	.bss
	.align 4
	.space 0x8000
	.globl guest_stack_top
guest_stack_top:
	.space 16
