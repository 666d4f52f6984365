#pragma once

#include <cairo.h>

#include <memory>

#include "platform/ImageDecoder.hpp"

namespace plovtern {

// Our premultiplied bitmap as a new cairo ARGB32 surface (the caller owns it); nullptr for an image
// without pixels, larger than cairo draws, or whose rows do not fit its buffer.
cairo_surface_t* cairoSurfaceFromBitmap(const BitmapImage& image);

// A cairo surface over the bitmap's own pixels when they are already in cairo's order (bgra): nothing is copied or
// converted, and the surface keeps the image alive until it is destroyed. Any other bitmap is converted into a
// surface of its own as cairoSurfaceFromBitmap does. The caller owns the surface and only reads from it.
cairo_surface_t* cairoSurfaceSharingBitmap(const std::shared_ptr<const BitmapImage>& image);

}  // namespace plovtern
