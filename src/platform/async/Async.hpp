#pragma once

// The coroutine runtime in one include.
#include "platform/async/Awaitables.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/MainLoop.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/async/SerialExecutor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/ThreadPool.hpp"
