#pragma once

#include "platform/ImageDecoder.hpp"
#include "platform/desktop/Cursors.hpp"

namespace plovtern {

// The cursor shown while the toy wand is out: a feathered wand drawn in code.
struct PetToyWandCursor {
    // A fresh 42 x 42 point image at `scale` pixels per point.
    static BitmapImage makeImage(double scale = 1);
    // The cursor built from makeImage(), hot spot at the knot end; drawn once per process.
    static const Cursor& cachedCursor();
};

}  // namespace plovtern
