#include "support/LogAndThrow.h"

#include <stdexcept>

#include "support/Logger.h"

namespace orbitra {

void LogAndThrow(const std::string& header, const std::string& message) {
  std::string text = header + message;
  // A logging failure must not take the place of the report itself.
  try {
    Logger::GetInstance().Log(text, Logger::Level::Error);
  } catch (...) {
  }
  throw std::runtime_error(text);
}

}  // namespace orbitra
