#pragma once

#include <memory>

#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern {

enum class SystemCursor { arrow, pointingHand, closedHand, openHand };

struct CursorImage {
    std::shared_ptr<const BitmapImage> image;
    double scale = 1;  // pixels per point
    Point hotSpot;     // points from the image's top-left corner
};

struct Cursor {
    SystemCursor system = SystemCursor::arrow;
    std::shared_ptr<const CursorImage> image;  // set: this image instead of the system cursor
    bool operator==(const Cursor&) const = default;
};

struct CursorRect {
    Rect rect;  // panel-local
    Cursor cursor;
};

class Cursors {
public:
    virtual ~Cursors() = default;
    virtual void set(const Cursor& cursor) = 0;   // replaces the current one
    virtual void push(const Cursor& cursor) = 0;  // current one saved, this one shown
    virtual void pop() = 0;                       // back to the saved one; nothing when none is saved
    virtual Cursor current() const = 0;
};

}  // namespace plovtern
