// The tools' list reader against the C library's sscanf on the list formats
// they use: the same number of fields read and the same values.

#include "src/diag/QvListReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using qvdiag::QvListReader;

namespace
{
	// Values of all kinds are widened to double, which holds every float and 32-bit integer
	// exactly, so the comparison can be exact too.
	struct Read
	{
		int fields = 0;
		std::vector<double> values;
		bool operator==(const Read&) const = default;
	};

	// GoogleTest finds this overload by argument type and uses it to print both sides of a failed
	// comparison.
	void PrintTo(const Read& r, std::ostream* os)
	{
		*os << r.fields << " fields:";
		for (double v : r.values)
			*os << " " << v;
	}

	// Fields in the order of the format: r real, f float, x hex, d decimal,
	// any other character a separator.
	Read readList(const std::string& text, const std::string& format)
	{
		QvListReader reader(text);
		Read out;
		for (char k : format)
		{
			bool ok = false;
			if (k == 'r' || k == 'f' || k == 'x' || k == 'd')
			{
				double v = 0;
				float f = 0;
				uint32_t u = 0;
				int i = 0;
				ok = k == 'r' ? reader.real(v) : k == 'f' ? reader.real(f) : k == 'x' ? reader.hex(u) : reader.decimal(i);
				if (ok)
				{
					++out.fields;
					// An f field is read into a float before widening, so it carries the same
					// rounding as the %f result in scanList.
					out.values.push_back(k == 'r' ? v : k == 'f' ? double(f) : k == 'x' ? double(u) : double(i));
				}
			}
			else
				ok = reader.separator(k);
			// Like sscanf, reading ends at the first mismatch and keeps what came before: "4:10"
			// against r:x:d gives two fields.
			if (!ok)
				break;
		}
		return out;
	}

	// Each list format is spelled out as a literal sscanf format; any format not matched by name
	// is read as two reals, so a new one needs its own branch.
	Read scanList(const std::string& text, const std::string& format)
	{
		Read out;
		if (format == "r:x:d")
		{
			double t = 0;
			unsigned a = 0;
			int n = 0;
			out.fields = std::sscanf(text.c_str(), "%lf:%x:%d", &t, &a, &n);
			out.values = {t, static_cast<double>(a), static_cast<double>(n)};
		}
		else if (format == "r:f,f,f")
		{
			double t = 0;
			float x = 0, y = 0, z = 0;
			out.fields = std::sscanf(text.c_str(), "%lf:%f,%f,%f", &t, &x, &y, &z);
			out.values = {t, x, y, z};
		}
		else if (format == "x,x,x")
		{
			unsigned a = 0, b = 0, c = 0;
			out.fields = std::sscanf(text.c_str(), "%x,%x,%x", &a, &b, &c);
			out.values = {static_cast<double>(a), static_cast<double>(b), static_cast<double>(c)};
		}
		else
		{
			double s = 0, d = 0;
			out.fields = std::sscanf(text.c_str(), "%lf,%lf", &s, &d);
			out.values = {s, d};
		}
		// sscanf returns EOF, a negative number, when the text ends before the first conversion,
		// as for "". It has to become 0 before the cast to size_t below.
		out.fields = std::max(out.fields, 0);
		// Variables that sscanf did not fill are dropped, so their initial zeros are not compared.
		out.values.resize(static_cast<size_t>(out.fields));
		return out;
	}
} // namespace

TEST(QvListReader, ReadsTheToolsListsAsSscanfDoes)
{
	// Many texts stop early on purpose. "5 :10:2" gives one field because a separator does not
	// skip the blank before it, while " 2:0x10: -3" gives all three since numbers do skip leading
	// blanks. "-0.25:0:0x5" ends with decimal 0, read up to the x.
	const struct
	{
		const char* format;
		std::vector<std::string> texts;
	} cases[] = {
		{"r:x:d", {"1.5:1f2c40:8", " 2:0x10: -3", "1e3:FFFFFFFF:+7", "3:zz:1", "4:10", "5 :10:2", "6:-1:2",
					  "7:10:99999999999", "-0.25:0:0x5", "", "abc", ":1:2", "inf:1:1", "8:+:1"}},
		{"r:f,f,f", {"2.5:1,2,3", "1:-1.5e2, 0.25,7", "1:1,2", "1:1,,3", "1:1;2;3", "0x1p4:3,4,5"}},
		{"x,x,x", {"3c", "3c,38", "1fffff0,38,40", "0x3c , 38", "g", " 10,0X20,+30", "10,-2,3", "1ffffffff,1,1"}},
		{"r,r", {"2,30", "2.5", ",30", "1e400,-5", " 3 ,4", "x"}},
	};
	for (const auto& c : cases)
		for (const std::string& text : c.texts)
			EXPECT_EQ(readList(text, c.format), scanList(text, c.format)) << c.format << " \"" << text << "\"";
}
