#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern::testing {

// The DesktopBridgeFailure that body throws; records a test failure when it throws none.
inline DesktopBridgeFailure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no DesktopBridgeFailure thrown";
    return DesktopBridgeFailure("(none)", "(none)");
}

}  // namespace plovtern::testing
