#pragma once

#include <cairo.h>

#include "platform/ImageDecoder.hpp"

namespace plovtern {

// Our premultiplied RGBA bitmap as a new cairo ARGB32 surface (the caller owns it); nullptr for an image
// without pixels, larger than cairo draws, or whose rows do not fit its buffer.
cairo_surface_t* cairoSurfaceFromBitmap(const BitmapImage& image);

}  // namespace plovtern
