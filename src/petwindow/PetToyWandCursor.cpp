// Placeholder body so the stage builds while the cursor drawing is being written.
#include "petwindow/PetToyWandCursor.hpp"

namespace plovtern {

BitmapImage PetToyWandCursor::makeImage(double) { return {}; }

const Cursor& PetToyWandCursor::cachedCursor() {
    static const Cursor cursor{SystemCursor::openHand, nullptr};
    return cursor;
}

}  // namespace plovtern
