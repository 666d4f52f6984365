#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/JSONValue.hpp"

namespace plovtern {

// The program's one failure value: a fixed snake_case code and English
// message per failure site, with optional structured details. Thrown as an
// exception and carried unchanged to the control panel.
struct DesktopBridgeFailure : std::exception {
    DesktopBridgeFailure(std::string code, std::string message, std::optional<JSONValue> details = std::nullopt);

    std::string code;
    std::string message;
    std::optional<JSONValue> details;

    // "code: message"; details are never part of it.
    std::string errorDescription() const;
    // "code: message", then " details=" and the compact JSON of the details
    // when they are an object or array of finite numbers.
    std::string description() const;
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// The text a log line gives for a failure: a DesktopBridgeFailure's description, else what().
std::string failureDescription(const std::exception_ptr& failure);

}  // namespace plovtern
