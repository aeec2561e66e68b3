/* A VU0 micro program built with the tests' encoder is stored into VU0 micro
   memory, run by VCALLMS, and its results read back with QMFC2. */
#include "guest.h"
#include "../../vu/VuEncoder.h"

static float inputs[8] __attribute__((aligned(16))) = {1.5f, -2.0f, 3.25f, 0.5f, 4.0f, 0.25f, -1.0f, 8.0f};
static unsigned int outputs[12] __attribute__((aligned(16)));

void guest_main(void)
{
	const unsigned int code[] = {
		/* VF3 = VF1 + VF2 */
		VU_LOWER_NOP, vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3),
		/* VF4 = VF1 * VF2; Q = VF1.x / VF2.y */
		vuLowerScalar(VU_X_DIV, 1, 0, 2, 1), vuUpper(VU_MUL, VU_DEST_XYZW, 2, 1, 4),
		vuLowerExt(VU_X_WAITQ, 0, 0, 0), VU_UPPER_NOP,
		/* VF5 = VF1 * Q, and the program ends after the next pair */
		VU_LOWER_NOP, vuUpper(VU_MULq, VU_DEST_XYZW, 0, 1, 5) | VU_E_BIT,
		VU_LOWER_NOP, VU_UPPER_NOP,
	};
	volatile unsigned int* micro = (volatile unsigned int*)0x11000000;
	for (unsigned int i = 0; i < sizeof(code) / sizeof(code[0]); i++)
		micro[i] = code[i];

	__asm__ volatile(
		"lq $8, 0(%0)\n"
		".word 0x48a80800\n" /* qmtc2 $8, vf1 */
		"lq $8, 16(%0)\n"
		".word 0x48a81000\n" /* qmtc2 $8, vf2 */
		".word 0x4a000038\n" /* vcallms 0 */
		".word 0x48281800\n" /* qmfc2 $8, vf3 */
		"sq $8, 0(%1)\n"
		".word 0x48282000\n" /* qmfc2 $8, vf4 */
		"sq $8, 16(%1)\n"
		".word 0x48282800\n" /* qmfc2 $8, vf5 */
		"sq $8, 32(%1)\n"
		:
		: "r"(inputs), "r"(outputs)
		: "$8", "memory");
	for (unsigned int i = 0; i < 12; i++)
		RESULT(outputs[i]);
}
