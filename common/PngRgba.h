#pragma once
// The libpng transforms that turn every PNG form into 8-bit RGBA, with the
// alpha given to forms that have none.

#include <png.h>

inline void SetPngTransformsToRGBA8(png_structp png, png_infop info, int colour_type, int bit_depth, png_uint_32 opaque_alpha)
{
	if (bit_depth == 16)
		png_set_strip_16(png);
	if (colour_type == PNG_COLOR_TYPE_PALETTE)
		png_set_palette_to_rgb(png);
	if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8)
		png_set_expand_gray_1_2_4_to_8(png);
	if (png_get_valid(png, info, PNG_INFO_tRNS))
		png_set_tRNS_to_alpha(png);
	if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_RGB || colour_type == PNG_COLOR_TYPE_PALETTE)
		png_set_filler(png, opaque_alpha, PNG_FILLER_AFTER);
	if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA)
		png_set_gray_to_rgb(png);
	png_set_interlace_handling(png);
	png_read_update_info(png, info);
}
