/* The demonstration's second scene, chosen by SCENE.CFG on the disc: a
   game's load. Each frame four tori, 64 triangle strips of 32 triangles,
   go to VU1 memory by VIF1 (the vertices by REF tags from where they were
   built once, a header per strip by UNPACK); a micro program transforms,
   projects, lights and fogs them and kicks them to the GS. Each torus has
   its own texture (32-bit, 8-bit and 4-bit CLUT, and the picture the frame
   renders to a texture first); all are Gouraud shaded, alpha blended and
   depth tested, two are fogged. A 64x64 texture goes by PATH3 every frame
   and is drawn into the render target that the last torus samples.
   SCENE.CFG holds the first frame's pose and whether the pose is held, so
   that a chosen frame can be drawn by every frame of a run.
   Included by demo.ee.c, after the helpers it shares. */

enum
{
	SC_TORI = 4,
	SC_STRIPS = 16,    /* per torus, around the ring */
	SC_PAIRS = 17,     /* per strip, around the tube */
	SC_VERTS = 2 * SC_PAIRS,
	SC_TRIANGLES = SC_TORI * SC_STRIPS * (SC_VERTS - 2),
	SC_IN = 12,        /* VU1 data: header 0-11, vertices from here */
	SC_OUT_A = 128,    /* the kick areas, used in turn */
	SC_OUT_B = 256,
	SC_HEADER = 12,
	VIF_FLUSHE = 0x10,
	/* GS memory, in blocks: past the z-buffer, below the demo's texture */
	SC_TARGET_BP = 0x3500, /* 128x128 render target, page 424 */
	SC_T32_BP = 0x3600,
	SC_PATH3_BP = 0x3640,
	SC_T8_BP = 0x3680,
	SC_CLUT8_BP = 0x36C0,
	SC_CLUT4_BP = 0x36C8,
	SC_T4_BP = 0x36E0,
	PSM_CT32 = 0, PSM_T8 = 0x13, PSM_T4 = 0x14,
};

/* Read by the harness: frames drawn and triangles kicked by the scene. */
unsigned int g_scene_frames;
unsigned int g_scene_triangles;

static float s_sin[256];
/* Per strip: position, normal and texture coordinates of each vertex. */
static float s_strips[SC_STRIPS][SC_VERTS * 3][4] __attribute__((aligned(16)));
static unsigned int s_chain[6144] __attribute__((aligned(16)));
static unsigned int s_n;
static unsigned int s_micro[256] __attribute__((aligned(16)));
static unsigned int s_microWords;
/* The textures as PATH3 packets: 12 words of tag and registers, then data. */
static unsigned long long s_t32[12 + 64 * 64 / 2] __attribute__((aligned(16)));
static unsigned long long s_t8[12 + 128 * 128 / 8] __attribute__((aligned(16)));
static unsigned long long s_t4[12 + 128 * 128 / 16] __attribute__((aligned(16)));
static unsigned long long s_clut8[12 + 256 / 2] __attribute__((aligned(16)));
static unsigned long long s_clut4[12 + 16 / 2] __attribute__((aligned(16)));
/* The animated texture: 64x128, of which a 64x64 window goes each frame. */
static unsigned int s_scroll[64 * 128] __attribute__((aligned(16)));
static unsigned long long s_path3[12 + 64 * 64 / 2] __attribute__((aligned(16)));
static unsigned int s_firstPose, s_holdPose;

static float scSin(unsigned int a) { return s_sin[a & 255]; }
static float scCos(unsigned int a) { return s_sin[(a + 64) & 255]; }

/* The table by rotating a unit vector: nothing but products and sums. */
static void buildSinTable(void)
{
	const float d = 6.28318531f / 256.0f;
	const float c = 1.0f - d * d / 2.0f + d * d * d * d / 24.0f;
	const float s = d - d * d * d / 6.0f + d * d * d * d * d / 120.0f;
	float x = 1.0f, y = 0.0f;
	for (int i = 0; i < 256; i++)
	{
		s_sin[i] = y;
		const float nx = x * c - y * s;
		y = x * s + y * c;
		x = nx;
	}
}

static void buildTorus(void)
{
	const float ring = 1.0f, tube = 0.4f;
	for (int i = 0; i < SC_STRIPS; i++)
		for (int j = 0; j < SC_PAIRS; j++)
			for (int k = 0; k < 2; k++)
			{
				const unsigned int u = (unsigned int)(i + k) * (256 / SC_STRIPS), v = (unsigned int)j * (256 / (SC_PAIRS - 1));
				float(*o)[4] = &s_strips[i][(2 * j + k) * 3];
				const float cu = scCos(u), su = scSin(u), cv = scCos(v), sv = scSin(v);
				o[0][0] = (ring + tube * cv) * cu, o[0][1] = (ring + tube * cv) * su, o[0][2] = tube * sv, o[0][3] = 1.0f;
				o[1][0] = cv * cu, o[1][1] = cv * su, o[1][2] = sv, o[1][3] = 0.0f;
				o[2][0] = (float)(i + k) * (2.0f / SC_STRIPS), o[2][1] = (float)j * (1.0f / (SC_PAIRS - 1));
				o[2][2] = 1.0f, o[2][3] = 0.0f;
			}
}

/* A GIF packet loading a w x h image of psm at bp from the qwords after it. */
static void scImageLoad(unsigned long long* p, unsigned long long bp, unsigned int bw, unsigned int psm, unsigned int w,
	unsigned int h, unsigned int qwords)
{
	p[0] = 4 | (1ull << 60);
	p[1] = 0xE;
	p[2] = (bp << 32) | ((unsigned long long)bw << 48) | ((unsigned long long)psm << 56), p[3] = BITBLTBUF;
	p[4] = 0, p[5] = TRXPOS;
	p[6] = w | ((unsigned long long)h << 32), p[7] = TRXREG;
	p[8] = 0, p[9] = TRXDIR;
	p[10] = qwords | (2ull << 58) | (1ull << 15);
	p[11] = 0;
}

static void buildTextures(void)
{
	unsigned int* t32 = (unsigned int*)(s_t32 + 12);
	for (unsigned int y = 0; y < 64; y++)
		for (unsigned int x = 0; x < 64; x++)
			t32[y * 64 + x] = (x * 4) | (y * 4) << 8 | (((x + y) * 2) & 255) << 16 | 0x80u << 24;
	scImageLoad(s_t32, SC_T32_BP, 1, PSM_CT32, 64, 64, 64 * 64 * 4 / 16);

	unsigned char* t8 = (unsigned char*)(s_t8 + 12);
	for (unsigned int y = 0; y < 128; y++)
		for (unsigned int x = 0; x < 128; x++)
			t8[y * 128 + x] = (unsigned char)(x + 2 * y);
	scImageLoad(s_t8, SC_T8_BP, 2, PSM_T8, 128, 128, 128 * 128 / 16);
	unsigned int* c8 = (unsigned int*)(s_clut8 + 12);
	for (unsigned int i = 0; i < 256; i++)
		c8[i] = i | (255 - i) << 8 | ((i * 3) & 255) << 16 | 0x80u << 24;
	scImageLoad(s_clut8, SC_CLUT8_BP, 1, PSM_CT32, 16, 16, 256 * 4 / 16);

	unsigned char* t4 = (unsigned char*)(s_t4 + 12);
	for (unsigned int y = 0; y < 128; y++)
		for (unsigned int x = 0; x < 128; x += 2)
		{
			const unsigned int a = (x / 8 + y / 8) & 15, b = ((x + 1) / 8 + y / 8) & 15;
			t4[(y * 128 + x) / 2] = (unsigned char)(a | b << 4);
		}
	scImageLoad(s_t4, SC_T4_BP, 2, PSM_T4, 128, 128, 128 * 128 / 2 / 16);
	unsigned int* c4 = (unsigned int*)(s_clut4 + 12);
	for (unsigned int i = 0; i < 16; i++)
		c4[i] = (i * 16) | (128 + i * 8) << 8 | (240 - i * 12) << 16 | 0x80u << 24;
	scImageLoad(s_clut4, SC_CLUT4_BP, 1, PSM_CT32, 8, 2, 16 * 4 / 16);

	for (unsigned int y = 0; y < 128; y++)
		for (unsigned int x = 0; x < 64; x++)
		{
			const unsigned int d = (x - 32) * (x - 32) + ((y & 63) - 32) * ((y & 63) - 32);
			s_scroll[y * 64 + x] = ((d / 4) & 255) | (255 - y * 2) << 8 | (x * 4) << 16 | 0x80u << 24;
		}
	scImageLoad(s_path3, SC_PATH3_BP, 1, PSM_CT32, 64, 64, 64 * 64 * 4 / 16);

	gifSend(s_t32, 6 + 64 * 64 * 4 / 16);
	gifSend(s_t8, 6 + 128 * 128 / 16);
	gifSend(s_clut8, 6 + 256 * 4 / 16);
	gifSend(s_t4, 6 + 128 * 128 / 2 / 16);
	gifSend(s_clut4, 6 + 16 * 4 / 16);
}

static void scVu(unsigned int upper, unsigned int lower)
{
	s_micro[s_microWords++] = lower;
	s_micro[s_microWords++] = upper;
}
static void scUpper(unsigned int upper) { scVu(upper, VU_LOWER_NOP); }
static void scLower(unsigned int lower) { scVu(VU_UPPER_NOP, lower); }

/* Per vertex: clip = M * position, Q = 1 / w; the colour is the base
   colour lit by ambient plus the clamped dot of normal and light; the
   screen position is clip * Q plus the offset, with the fog value in w
   from Q as well; STQ is the coordinates times Q. */
static void buildSceneMicroProgram(void)
{
	s_microWords = 0;
	scLower(vuLower(VU_ILW, VU_DEST_Y, 1, 0, 11)); /* vi1: the kick area */
	for (unsigned int r = 1; r <= 7; r++)
		scLower(vuLower(VU_LQ, VU_DEST_XYZW, r, 0, (int)r - 1));
	scLower(vuLower(VU_LQ, VU_DEST_XYZW, 9, 0, 8));
	scLower(vuLower(VU_LQ, VU_DEST_XYZW, 10, 0, 9));
	scLower(vuLower(VU_LQ, VU_DEST_XYZW, 12, 0, 10));
	scLower(vuLower(VU_LQ, VU_DEST_XYZW, 11, 0, 7));
	scLower(vuLower(VU_ILW, VU_DEST_X, 2, 0, 11)); /* vi2: vertices */
	scLower(vuLowerImm15(VU_IADDIU, 3, 0, SC_IN));
	scLower(vuLower(VU_SQ, VU_DEST_XYZW, 1, 12, 0)); /* the GIF tag */
	scLower(vuLowerImm15(VU_IADDIU, 4, 1, 1));
	const unsigned int loop = s_microWords / 2;
	scLower(vuLowerImm15(VU_ISUBIU, 2, 2, 1));
	scLower(vuLower(VU_LQ, VU_DEST_XYZW, 13, 3, 0));
	scLower(vuLower(VU_LQ, VU_DEST_XYZW, 14, 3, 1));
	scLower(vuLower(VU_LQ, VU_DEST_XYZW, 15, 3, 2));
	scUpper(vuUpperSpecial(VU_S_MULAbc + 0, VU_DEST_XYZW, 13, 1));
	scUpper(vuUpperSpecial(VU_S_MADDAbc + 1, VU_DEST_XYZW, 13, 2));
	scUpper(vuUpperSpecial(VU_S_MADDAbc + 2, VU_DEST_XYZW, 13, 3));
	scUpper(vuUpper(VU_MADDbc + 3, VU_DEST_XYZW, 13, 4, 16));
	scLower(vuLowerScalar(VU_X_DIV, 0, 3, 16, 3));
	const unsigned int xyz = VU_DEST_X | VU_DEST_Y | VU_DEST_Z;
	scUpper(vuUpper(VU_MUL, xyz, 5, 14, 17));
	scUpper(vuUpper(VU_ADDbc + 1, VU_DEST_X, 17, 17, 17));
	scUpper(vuUpper(VU_ADDbc + 2, VU_DEST_X, 17, 17, 17));
	scUpper(vuUpper(VU_MAXbc + 0, VU_DEST_X, 0, 17, 17));
	scUpper(vuUpper(VU_ADDbc + 0, xyz, 17, 6, 18));
	scUpper(vuUpper(VU_MUL, xyz, 18, 7, 18));
	scUpper(vuUpper(VU_MINI, xyz, 11, 18, 18));
	scLower(vuLowerExt(VU_X_MOVE, VU_DEST_W, 18, 7));
	scUpper(vuUpperSpecial(VU_S_FTOI0, VU_DEST_XYZW, 18, 18));
	scLower(vuLowerExt(VU_X_WAITQ, 0, 0, 0));
	scUpper(vuUpper(VU_MULq, VU_DEST_XYZW, 0, 16, 19));
	scUpper(vuUpper(VU_MULq, xyz, 0, 15, 20));
	scUpper(vuUpper(VU_MULbc + 2, VU_DEST_W, 19, 9, 19));
	scUpper(vuUpper(VU_ADD, VU_DEST_XYZW, 10, 19, 19));
	scUpper(vuUpper(VU_MINI, VU_DEST_W, 11, 19, 19));
	scUpper(vuUpper(VU_MAXbc + 0, VU_DEST_W, 0, 19, 19));
	scUpper(vuUpperSpecial(VU_S_FTOI0 + 1, VU_DEST_XYZW, 19, 19)); /* FTOI4 */
	scLower(vuLower(VU_SQ, VU_DEST_XYZW, 4, 20, 0));
	scLower(vuLower(VU_SQ, VU_DEST_XYZW, 4, 18, 1));
	scLower(vuLower(VU_SQ, VU_DEST_XYZW, 4, 19, 2));
	scLower(vuLowerImm15(VU_IADDIU, 3, 3, 3));
	scLower(vuLowerImm15(VU_IADDIU, 4, 4, 3));
	const unsigned int at = s_microWords / 2;
	scLower(vuLower(VU_IBNE, 0, 0, 2, (int)loop - (int)(at + 1)));
	scLower(VU_LOWER_NOP);
	scLower(vuLowerExt(VU_X_XGKICK, 0, 0, 1));
	scVu(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
	scVu(VU_UPPER_NOP, VU_LOWER_NOP);
	if (s_microWords & 2) /* MPG sends whole quadwords */
		scVu(VU_UPPER_NOP, VU_LOWER_NOP);
}

static void sw(unsigned int w) { s_chain[s_n++] = w; }
static void scTag(unsigned int id, unsigned int qwc, unsigned int addr, unsigned int vif0, unsigned int vif1)
{
	sw(qwc | id << 28);
	sw(addr);
	sw(vif0);
	sw(vif1);
}
static unsigned int scCode(unsigned int cmd, unsigned int num, unsigned int imm) { return cmd << 24 | num << 16 | imm; }
static void scFloat(float x)
{
	union { float f; unsigned int u; } v;
	v.f = x;
	sw(v.u);
}
static void scQword(float x, float y, float z, float w) { scFloat(x), scFloat(y), scFloat(z), scFloat(w); }

/* A DIRECT packet of A+D writes: opened, filled by scAd, closed. */
static unsigned int s_directAt;
static void scDirectBegin(void)
{
	s_directAt = s_n;
	scTag(1, 0, 0, scCode(VIF_FLUSH, 0, 0), 0);
	sw(0), sw(1u << 28), sw(0xE), sw(0);
}
static void scAd(unsigned int reg, unsigned long long value)
{
	sw((unsigned int)value), sw((unsigned int)(value >> 32)), sw(reg), sw(0);
}
static void scDirectEnd(void)
{
	const unsigned int qwords = (s_n - s_directAt) / 4 - 1;
	s_chain[s_directAt] = qwords | 1u << 28;
	s_chain[s_directAt + 3] = scCode(VIF_DIRECT, 0, qwords);
	s_chain[s_directAt + 4] = (qwords - 1) | 1u << 15;
}

static unsigned long long tex0(unsigned long long tbp, unsigned long long tbw, unsigned long long psm, unsigned long long tw,
	unsigned long long th, unsigned long long cbp, unsigned long long cld)
{
	/* TCC on, MODULATE, CLUT in 32 bits at entry 0 */
	return tbp | tbw << 14 | psm << 20 | tw << 26 | th << 30 | 1ull << 34 | cbp << 37 | cld << 61;
}

static unsigned long long gsXyz(unsigned int x, unsigned int y, unsigned int z)
{
	return (x << 4) | ((unsigned long long)(y << 4) << 16) | ((unsigned long long)z << 32);
}

/* The render target: cleared, the PATH3 texture drawn in, and a fan of
   blended Gouraud triangles turning over it; context 2, so that the frame's
   own drawing registers stay as the double buffer set them. */
static void renderToTexture(unsigned int pose)
{
	scAd(FRAME_1 + 1, (SC_TARGET_BP / 32) | 2u << 16);
	scAd(ZBUF_1 + 1, 1ull << 32);
	scAd(TEST_1 + 1, 0x30000);
	scAd(0x19, 0);                          /* XYOFFSET_2 */
	scAd(SCISSOR_1 + 1, 127u << 16 | 127ull << 48);
	scAd(0x43, 0x44);                       /* ALPHA_2: (Cs - Cd) As + Cd */
	scAd(0x15, 0x60);                       /* TEX1_2: bilinear */
	scAd(0x09, 0);                          /* CLAMP_2: repeat */
	scAd(TEX0_1 + 1, tex0(SC_PATH3_BP, 1, PSM_CT32, 6, 6, 0, 0));
	const unsigned int ctxt = 1u << 9;
	scAd(PRIM, 6 | ctxt);
	scAd(RGBAQ, 0x80102030u);
	scAd(XYZ2, gsXyz(0, 0, 0));
	scAd(XYZ2, gsXyz(128, 128, 0));
	scAd(PRIM, 6 | 1 << 4 | 1 << 8 | ctxt); /* sprite, TME, FST */
	scAd(RGBAQ, 0x80808080u);
	scAd(UV, 0);
	scAd(XYZ2, gsXyz(8, 8, 0));
	scAd(UV, (64 << 4) | ((64 << 4) << 16));
	scAd(XYZ2, gsXyz(120, 120, 0));
	scAd(PRIM, 5 | 1 << 3 | 1 << 6 | ctxt); /* fan, Gouraud, blended */
	scAd(RGBAQ, 0x60FFFFFFu);
	scAd(XYZ2, gsXyz(64, 64, 0));
	for (unsigned int k = 0; k <= 6; k++)
	{
		const unsigned int a = pose * 3 + k * 43;
		static const unsigned int colours[3] = {0x600000FFu, 0x6000FF00u, 0x60FF0000u};
		scAd(RGBAQ, colours[k % 3]);
		scAd(XYZ2, gsXyz((unsigned int)(64.0f + 60.0f * scCos(a)), (unsigned int)(64.0f + 60.0f * scSin(a)), 0));
	}
}

struct SceneTorus
{
	float x, y, z;
	unsigned int spinA, spinB; /* table steps a frame about y and x */
	float r, g, b, alpha;
	unsigned int fog;
};
static const struct SceneTorus kTori[SC_TORI] = {
	{-1.15f, -0.75f, 5.0f, 2, 1, 150.0f, 140.0f, 130.0f, 128.0f, 0},
	{1.15f, -0.75f, 5.6f, 1, 3, 140.0f, 150.0f, 140.0f, 128.0f, 1},
	{-1.15f, 0.85f, 6.2f, 3, 2, 160.0f, 160.0f, 160.0f, 96.0f, 0},
	{1.15f, 0.85f, 4.6f, 2, 2, 150.0f, 150.0f, 150.0f, 100.0f, 1},
};

/* The torus's header: the projection of its turned and placed ring, the
   light turned into its space, its colour, fog and the GIF tag. */
static void scHeader(const struct SceneTorus* t, unsigned int pose, unsigned int out)
{
	const unsigned int a = pose * t->spinA, b = pose * t->spinB + 20;
	const float ca = scCos(a), sa = scSin(a), cb = scCos(b), sb = scSin(b);
	/* R = Ry(a) Rx(b) */
	const float R[3][3] = {{ca, sa * sb, sa * cb}, {0.0f, cb, -sb}, {-sa, ca * sb, ca * cb}};
	const float f = 330.0f, zc = 1000000.0f;
	for (int k = 0; k < 3; k++)
		scQword(f * R[0][k], f * R[1][k], 0.0f, R[2][k]);
	scQword(f * t->x, f * t->y, zc, t->z);
	const float light[3] = {-0.45f, -0.55f, -0.70f};
	float l[3];
	for (int k = 0; k < 3; k++)
		l[k] = 0.8f * (R[0][k] * light[0] + R[1][k] * light[1] + R[2][k] * light[2]);
	scQword(l[0], l[1], l[2], 0.0f);
	scQword(0.35f, 0.35f, 0.35f, 0.0f);
	scQword(t->r, t->g, t->b, t->alpha);
	scQword(255.0f, 255.0f, 255.0f, 255.0f);
	/* fog from depth: z = zc Q runs from about 250000 near to 125000 far */
	scQword(0.0f, 0.0f, 0.0f, 0.00156f);
	scQword(2048.0f, 2048.0f, 0.0f, -135.0f);
	const unsigned int prim = 4 | 1 << 3 | 1 << 4 | (t->fog ? 1 << 5 : 0) | 1 << 6; /* strip, Gouraud, TME, FGE, ABE */
	sw(SC_VERTS | 1u << 15), sw(1u << 14 | prim << 15 | 3u << 28), sw(0x02 | 0x01 << 4 | 0x04 << 8), sw(0);
	sw(SC_VERTS), sw(out), sw(0), sw(0);
}

static void buildSceneFrame(unsigned int pose)
{
	s_n = 0;
	scTag(1, 0, 0, scCode(VIF_STCYCL, 0, 0x0101), 0);
	scDirectBegin();
	scAd(TEST_1, 0x30000); /* the clear: colour and depth */
	scAd(PRIM, 6);
	scAd(RGBAQ, 0x80402818u);
	scAd(XYZ2, xy(0, 0));
	scAd(XYZ2, xy(640, 448));
	scAd(TEST_1, 0x50000);  /* depth GEQUAL */
	scAd(0x42, 0x44);       /* ALPHA_1 */
	scAd(0x3D, 0x706050);   /* FOGCOL */
	scAd(0x14, 0x60);       /* TEX1_1: bilinear */
	scAd(0x08, 0);          /* CLAMP_1: repeat */
	renderToTexture(pose);
	scDirectEnd();
	static const unsigned long long textures[SC_TORI][2] = {
		{SC_T32_BP | 1ull << 14 | 6ull << 26 | 6ull << 30, 0},
		{SC_T8_BP | 2ull << 14 | (unsigned long long)PSM_T8 << 20 | 7ull << 26 | 7ull << 30, SC_CLUT8_BP},
		{SC_T4_BP | 2ull << 14 | (unsigned long long)PSM_T4 << 20 | 7ull << 26 | 7ull << 30, SC_CLUT4_BP},
		{SC_TARGET_BP | 2ull << 14 | 7ull << 26 | 7ull << 30, 0},
	};
	unsigned int batch = 0;
	for (unsigned int t = 0; t < SC_TORI; t++)
	{
		scDirectBegin();
		const unsigned long long cbp = textures[t][1];
		scAd(TEX0_1, textures[t][0] | 1ull << 34 | cbp << 37 | (cbp ? 1ull << 61 : 0));
		scDirectEnd();
		for (unsigned int s = 0; s < SC_STRIPS; s++, batch++)
		{
			scTag(1, SC_HEADER, 0, scCode(VIF_FLUSHE, 0, 0), scCode(VIF_UNPACK_V4_32, SC_HEADER, 0));
			scHeader(&kTori[t], pose, (batch & 1) ? SC_OUT_B : SC_OUT_A);
			scTag(3, SC_VERTS * 3, (unsigned int)s_strips[s], VIF_NOP, scCode(VIF_UNPACK_V4_32, SC_VERTS * 3, SC_IN));
			scTag(1, 0, 0, VIF_NOP, scCode(VIF_MSCAL, 0, 0));
		}
	}
	scTag(7, 0, 0, scCode(VIF_FLUSH, 0, 0), VIF_NOP);
}

static void sendSceneChain(void)
{
	REG32(0x10009000) = 0x40;
	hvkDmaSend(1, s_chain);
	hvkDmaSync(1, 0);
	hvkGsSyncPath(0, 0);
}

static void sceneInit(const unsigned char* config, unsigned int bytes)
{
	s_firstPose = bytes >= 4 ? le32(config) : 0;
	s_holdPose = bytes >= 8 ? le32(config + 4) : 0;
	buildSinTable();
	buildTorus();
	buildTextures();
	buildSceneMicroProgram();
	s_n = 0;
	scTag(1, s_microWords / 4, 0, VIF_NOP, scCode(VIF_MPG, s_microWords / 2, 0));
	for (unsigned int i = 0; i < s_microWords; i++)
		sw(s_micro[i]);
	scTag(7, 0, 0, VIF_NOP, VIF_NOP);
	sendSceneChain();
}

/* One frame: the animated texture's window by PATH3, then the chain. The
   sample is keyed on again now and then, so that sound plays throughout. */
static void sceneFrame(unsigned int f)
{
	const unsigned int pose = s_firstPose + (s_holdPose ? 0 : f);
	const unsigned int* window = s_scroll + (pose & 63) * 64;
	unsigned int* to = (unsigned int*)(s_path3 + 12);
	for (unsigned int i = 0; i < 64 * 64; i++)
		to[i] = window[i];
	gifSend(s_path3, 6 + 64 * 64 * 4 / 16);
	buildSceneFrame(pose);
	sendSceneChain();
	if (f % 32 == 31 && be32(g_vag) == 0x56414770u)
		sd(SD_WRITE_REGISTER, 0x1A0, 1);
	g_scene_frames++;
	g_scene_triangles += SC_TRIANGLES;
}
