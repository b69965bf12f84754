#include "support/LogAndThrow.h"

#include <stdexcept>

namespace orbitra {
// Placeholder: logging lands with the logger.
void LogAndThrow(const std::string& header, const std::string& message) { throw std::runtime_error(header + message); }
}  // namespace orbitra
