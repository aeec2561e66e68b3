/* Packs VU micro instructions from their fields. Plain C so that guest
   programs can build micro code with it too. */
#pragma once

/* Builds the 32-bit upper and lower words of a VU instruction pair by shifting each field into
   place and ORing the results. An opcode from the enums goes to the builder that matches its
   layout: the special and extension tables need vuUpperSpecial and vuLowerExt, which split a table
   index over two fields. Register numbers are cut to five bits, so a wrong one wraps silently. The
   builders leave bits 25-31 of an upper word clear, so the I, E, M, D and T bits are ORed in
   afterwards. */
#define VU_I_BIT 0x80000000u
#define VU_E_BIT 0x40000000u
#define VU_M_BIT 0x20000000u
#define VU_D_BIT 0x10000000u
#define VU_T_BIT 0x08000000u

/* The mask runs from x at the top bit to w at the lowest, so VU_DEST_X >> lane selects lane 0-3. */
#define VU_DEST_X 8u
#define VU_DEST_Y 4u
#define VU_DEST_Z 2u
#define VU_DEST_W 1u
#define VU_DEST_XYZW 15u

/* Upper opcodes (bits 0-5); the bc forms add the broadcast lane 0-3. */
enum
{
	/* A broadcast opcode is a base plus a lane: VU_MULbc + 2 = 26 multiplies by ft.z. */
	VU_ADDbc = 0, VU_SUBbc = 4, VU_MADDbc = 8, VU_MSUBbc = 12, VU_MAXbc = 16, VU_MINIbc = 20, VU_MULbc = 24,
	VU_MULq = 28, VU_MAXi = 29, VU_MULi = 30, VU_MINIi = 31, VU_ADDq = 32, VU_MADDq = 33, VU_ADDi = 34,
	VU_MADDi = 35, VU_SUBq = 36, VU_MSUBq = 37, VU_SUBi = 38, VU_MSUBi = 39, VU_ADD = 40, VU_MADD = 41, VU_MUL = 42,
	VU_MAX = 43, VU_SUB = 44, VU_MSUB = 45, VU_OPMSUB = 46, VU_MINI = 47
};

/* Upper special table, index fd x 4 + bc (opcodes 60-63). */
enum
{
	VU_S_ADDAbc = 0, VU_S_SUBAbc = 4, VU_S_MADDAbc = 8, VU_S_MSUBAbc = 12, VU_S_ITOF0 = 16, VU_S_FTOI0 = 20,
	VU_S_MULAbc = 24, VU_S_MULAq = 28, VU_S_ABS = 29, VU_S_MULAi = 30, VU_S_CLIP = 31, VU_S_ADDAq = 32,
	VU_S_MADDAq = 33, VU_S_ADDAi = 34, VU_S_MADDAi = 35, VU_S_SUBAq = 36, VU_S_MSUBAq = 37, VU_S_SUBAi = 38,
	VU_S_MSUBAi = 39, VU_S_ADDA = 40, VU_S_MADDA = 41, VU_S_MULA = 42, VU_S_SUBA = 44, VU_S_MSUBA = 45,
	VU_S_OPMULA = 46, VU_S_NOP = 47
};

/* Lower opcodes (bits 25-31). */
enum
{
	/* The immediate decides the builder: IADDIU and ISUBIU take vuLowerImm15, FSAND and FSSET
	   vuLowerImm12, FCSET vuLowerImm24, loads and branches vuLower. */
	VU_LQ = 0x00, VU_SQ = 0x01, VU_ILW = 0x04, VU_ISW = 0x05, VU_IADDIU = 0x08, VU_ISUBIU = 0x09, VU_FCEQ = 0x10,
	VU_FCSET = 0x11, VU_FCAND = 0x12, VU_FCOR = 0x13, VU_FSEQ = 0x14, VU_FSSET = 0x15, VU_FSAND = 0x16,
	VU_FSOR = 0x17, VU_FMEQ = 0x18, VU_FMAND = 0x1a, VU_FMOR = 0x1b, VU_FCGET = 0x1c, VU_B = 0x20, VU_BAL = 0x21,
	VU_JR = 0x24, VU_JALR = 0x25, VU_IBEQ = 0x28, VU_IBNE = 0x29, VU_IBLTZ = 0x2c, VU_IBGTZ = 0x2d,
	VU_IBLEZ = 0x2e, VU_IBGEZ = 0x2f
};

/* Lower special group: bits 0-5 of the integer forms. */
enum { VU_IADD = 0x30, VU_ISUB = 0x31, VU_IADDI = 0x32, VU_IAND = 0x34, VU_IOR = 0x35 };

/* Lower extension index (bits 6-10) x 4 + (bits 0-1). */
enum
{
	VU_X_MOVE = 48, VU_X_MR32 = 49, VU_X_LQI = 52, VU_X_SQI = 53, VU_X_LQD = 54, VU_X_SQD = 55, VU_X_DIV = 56,
	VU_X_SQRT = 57, VU_X_RSQRT = 58, VU_X_WAITQ = 59, VU_X_MTIR = 60, VU_X_MFIR = 61, VU_X_ILWR = 62,
	VU_X_ISWR = 63, VU_X_RNEXT = 64, VU_X_RGET = 65, VU_X_RINIT = 66, VU_X_RXOR = 67, VU_X_MFP = 100,
	VU_X_XTOP = 104, VU_X_XITOP = 105, VU_X_XGKICK = 108, VU_X_ESADD = 112, VU_X_ERSADD = 113, VU_X_ELENG = 114,
	VU_X_ERLENG = 115, VU_X_EATANxy = 116, VU_X_EATANxz = 117, VU_X_ESUM = 118, VU_X_ESQRT = 120,
	VU_X_ERSQRT = 121, VU_X_ERCPR = 122, VU_X_WAITP = 123, VU_X_ESIN = 124, VU_X_EATAN = 125, VU_X_EEXP = 126
};

/* Equals vuLowerExt(VU_X_MOVE, 0, 0, 0), a move that selects no lanes. */
#define VU_LOWER_NOP 0x8000033cu
/* Index 11 x 4 + 3 = 47, which is VU_S_NOP. */
#define VU_UPPER_NOP (60u + 3u + (11u << 6))

static inline unsigned int vuUpper(unsigned int op, unsigned int dest, unsigned int ft, unsigned int fs, unsigned int fd)
{
	return ((dest & 15u) << 21) | ((ft & 31u) << 16) | ((fs & 31u) << 11) | ((fd & 31u) << 6) | (op & 63u);
}

/* The index takes over the fd field, so these forms have no fd: VU_S_CLIP = 31 gives opcode 63
   with 7 in bits 6-10. */
static inline unsigned int vuUpperSpecial(unsigned int index, unsigned int dest, unsigned int ft, unsigned int fs)
{
	return vuUpper(60u + (index & 3u), dest, ft, fs, index >> 2);
}

/* imm11 in bits 0-10 (branch and load offsets). */
static inline unsigned int vuLower(unsigned int op, unsigned int dest, unsigned int ft, unsigned int fs, int imm11)
{
	/* Masking keeps a negative offset in two's complement, -1 becoming 0x7ff, without spilling
	   into fs. Branch offsets count pairs from the one after the branch: 3 in pair 0 goes to pair
	   4. */
	return ((op & 127u) << 25) | ((dest & 15u) << 21) | ((ft & 31u) << 16) | ((fs & 31u) << 11) |
		((unsigned int)imm11 & 0x7ffu);
}

/* IADD, ISUB, IAND, IOR (id in bits 6-10) and IADDI (imm5 in bits 6-10). */
static inline unsigned int vuLowerInt(unsigned int op, unsigned int it, unsigned int is, unsigned int idOrImm5)
{
	return (0x40u << 25) | ((it & 31u) << 16) | ((is & 31u) << 11) | ((idOrImm5 & 31u) << 6) | (op & 63u);
}

static inline unsigned int vuLowerExt(unsigned int index, unsigned int dest, unsigned int ft, unsigned int fs)
{
	/* The index is not masked, so it must stay below 128 or it runs into fs. */
	return (0x40u << 25) | ((dest & 15u) << 21) | ((ft & 31u) << 16) | ((fs & 31u) << 11) | ((index >> 2) << 6) |
		(0x3cu + (index & 3u));
}

/* FDIV and scalar forms: fsf in bits 21-22, ftf in bits 23-24. */
static inline unsigned int vuLowerScalar(unsigned int index, unsigned int fs, unsigned int fsf, unsigned int ft, unsigned int ftf)
{
	/* The two lane selectors share the dest field: fsf 1 (y) and ftf 2 (z) give 9. Note that fs
	   comes before ft here. */
	return vuLowerExt(index, ((ftf & 3u) << 2) | (fsf & 3u), ft, fs);
}

static inline unsigned int vuLowerImm15(unsigned int op, unsigned int it, unsigned int is, unsigned int imm15)
{
	/* The top four bits of the immediate sit where dest would be: 0xc00 puts 1 in bits 21-24 and
	   0x400 in bits 0-10. */
	return ((op & 127u) << 25) | (((imm15 >> 11) & 15u) << 21) | ((it & 31u) << 16) | ((is & 31u) << 11) |
		(imm15 & 0x7ffu);
}

static inline unsigned int vuLowerImm12(unsigned int op, unsigned int it, unsigned int is, unsigned int imm12)
{
	/* Bit 11 of the immediate moves to bit 21, so 0x800 leaves bits 0-10 zero. */
	return ((op & 127u) << 25) | (((imm12 >> 11) & 1u) << 21) | ((it & 31u) << 16) | ((is & 31u) << 11) |
		(imm12 & 0x7ffu);
}

static inline unsigned int vuLowerImm24(unsigned int op, unsigned int imm24)
{
	return ((op & 127u) << 25) | (imm24 & 0xffffffu);
}
