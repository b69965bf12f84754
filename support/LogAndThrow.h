#pragma once

#include <string>

namespace orbitra {

// Logs header + message at error level, then throws it as std::runtime_error.
[[noreturn]] void LogAndThrow(const std::string& header, const std::string& message);

}  // namespace orbitra
