#pragma once

// The HTTP method and API path of a cloud request, read straight from the request's first parameter, for the
// host's decisions that must not depend on the full parameter check.

#include <optional>
#include <string>

#include "cloud/DesktopBridgeInvoking.hpp"

namespace plovtern {

struct DesktopBridgeCloudRequestTarget {
    std::string method;  // upper-cased
    std::string path;    // as given

    // Nothing unless the first parameter is an object whose "method" and "path" are strings.
    static std::optional<DesktopBridgeCloudRequestTarget> from(const DesktopBridgeRequest& request) {
        if (request.params.empty()) return std::nullopt;
        const auto* object = request.params[0].object();
        if (!object) return std::nullopt;
        const auto method = object->find("method");
        const auto path = object->find("path");
        if (method == object->end() || path == object->end() || !method->second.string() || !path->second.string()) {
            return std::nullopt;
        }
        DesktopBridgeCloudRequestTarget target{*method->second.string(), *path->second.string()};
        for (char& c : target.method) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return target;
    }
};

}  // namespace plovtern
