// SaveJumpContext / RestoreJumpContext for x86-64 System V.
// Layout (see JumpContext.h): rip 0, rsp 8, rbx 16, rbp 24, r12 32, r13 40,
// r14 48, r15 56, mxcsr 64, x87 control word 68.

	.text

	.globl SaveJumpContext
	.type SaveJumpContext, @function
	.p2align 4
SaveJumpContext:
	.cfi_startproc
	movq (%rsp), %rax
	movq %rax, 0(%rdi)
	leaq 8(%rsp), %rax
	movq %rax, 8(%rdi)
	movq %rbx, 16(%rdi)
	movq %rbp, 24(%rdi)
	movq %r12, 32(%rdi)
	movq %r13, 40(%rdi)
	movq %r14, 48(%rdi)
	movq %r15, 56(%rdi)
	stmxcsr 64(%rdi)
	fnstcw 68(%rdi)
	xorl %eax, %eax
	ret
	.cfi_endproc
	.size SaveJumpContext, .-SaveJumpContext

	.globl RestoreJumpContext
	.type RestoreJumpContext, @function
	.p2align 4
RestoreJumpContext:
	.cfi_startproc
	movl %esi, %eax
	movq 16(%rdi), %rbx
	movq 24(%rdi), %rbp
	movq 32(%rdi), %r12
	movq 40(%rdi), %r13
	movq 48(%rdi), %r14
	movq 56(%rdi), %r15
	ldmxcsr 64(%rdi)
	fldcw 68(%rdi)
	movq 8(%rdi), %rsp
	jmpq *0(%rdi)
	.cfi_endproc
	.size RestoreJumpContext, .-RestoreJumpContext

	.section .note.GNU-stack,"",@progbits
