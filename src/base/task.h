// Background tasks.
//
// Go(name, fn) starts fn on its own thread. The task must own what it touches
// (through shared_ptr); nothing it uses may die before it. An exception that
// escapes fn is caught and logged with the task's name. The returned signal
// closes when fn has returned, for callers that wait for the task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/signal.h"

namespace brm {

Signal Go(std::string name, std::function<void()> fn);

// Tasks started by Go that have not finished yet (for leak checks in tests).
int64_t LiveTasks();

}  // namespace brm
