#pragma once

#include <memory>

#include "platform/async/Async.hpp"

namespace plovtern::testing {

// A service's handle on an executor that the test owns and outlives the service.
inline std::shared_ptr<async::Executor> borrowed(async::Executor& executor) {
    return std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &executor);
}

}  // namespace plovtern::testing
