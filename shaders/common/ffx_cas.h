// Contrast-adaptive sharpening. The caller defines
//   AF3 CasLoad(ASU2 p)  the colour at a pixel of the source
// and passes the two constant vectors of the set-up: const0 = (input / output
// scale x and y, offset x and y), const1 = (peak as float, peak as two
// halves, 8 x input / output width, 0).

void CasFilter(out AF1 pixR, out AF1 pixG, out AF1 pixB, AU2 ip, AU4 const0, AU4 const1, bool noScaling)
{
	ASU2 sp = ASU2(ip);
	if (!noScaling)
	{
		AF2 pp = AF2(ip) * AF2_AU2(const0.xy) + AF2_AU2(const0.zw);
		sp = ASU2(floor(pp));
	}
	// 3x3 neighbourhood:  a b c / d e f / g h i
	AF3 a = CasLoad(sp + ASU2(-1, -1));
	AF3 b = CasLoad(sp + ASU2(0, -1));
	AF3 c = CasLoad(sp + ASU2(1, -1));
	AF3 d = CasLoad(sp + ASU2(-1, 0));
	AF3 e = CasLoad(sp);
	AF3 f = CasLoad(sp + ASU2(1, 0));
	AF3 g = CasLoad(sp + ASU2(-1, 1));
	AF3 h = CasLoad(sp + ASU2(0, 1));
	AF3 i = CasLoad(sp + ASU2(1, 1));

	AF3 mn = AMin3F3(AMin3F3(d, e, f), b, h);
	AF3 mn2 = AMin3F3(mn, AMin3F3(a, c, g), i);
	mn = mn + mn2;
	AF3 mx = AMax3F3(AMax3F3(d, e, f), b, h);
	AF3 mx2 = AMax3F3(mx, AMax3F3(a, c, g), i);
	mx = mx + mx2;

	// The less room to the limits, the less sharpening.
	AF3 amp = ASat(min(mn, AF3_(2.0) - mx) * ARcpF3(max(mx, AF3_(1.0 / 65536.0))));
	amp = sqrt(amp);
	AF1 peak = AF1_AU1(const1.x);
	AF3 w = amp * peak;
	AF3 rcpWeight = ARcpF3(AF3_(1.0) + AF3_(4.0) * w);
	AF3 res = ASat((b * w + d * w + f * w + h * w + e) * rcpWeight);
	pixR = res.r;
	pixG = res.g;
	pixB = res.b;
}
