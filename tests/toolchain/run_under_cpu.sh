#!/usr/bin/env bash
# Runs a test program under qemu-user's model of an older host processor:
#   run_under_cpu.sh MODEL PROGRAM [ARGUMENTS...]
# Without qemu-x86_64 the test is skipped (exit 77), or fails under CI.
set -u
model=$1
shift
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
	if [ "${CI:-}" = "true" ]; then
		echo "needed under CI: qemu-x86_64 (package qemu-user)" >&2
		exit 1
	fi
	echo "qemu-x86_64 is not installed" >&2
	exit 77
fi
exec qemu-x86_64 -cpu "$model" "$@"
