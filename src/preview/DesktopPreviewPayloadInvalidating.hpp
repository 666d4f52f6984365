#pragma once

#include <string>

namespace plovtern {

// Drops the control panel's cached preview summaries of a pet once one of its action versions changed.
class DesktopPreviewPayloadInvalidating {
public:
    virtual ~DesktopPreviewPayloadInvalidating() = default;
    virtual void invalidate(const std::string& petId) = 0;
};

}  // namespace plovtern
