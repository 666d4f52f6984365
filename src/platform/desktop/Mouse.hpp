#pragma once

#include <cstdint>

#include "platform/Geometry.hpp"

namespace plovtern {

class Mouse {
public:
    virtual ~Mouse() = default;
    virtual Point location() const = 0;                // screen points
    virtual std::uint32_t pressedButtons() const = 0;  // bit 0 primary, bit 1 secondary
    virtual double secondsSinceLastInput() const = 0;
};

}  // namespace plovtern
