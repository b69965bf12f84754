#include "support/Exceptions.h"

#include <utility>

#include "support/Logger.h"

namespace orbitra::exceptions {

const std::string Exception::log_header_ = "Exception => ";

Exception::Exception(std::string where, std::optional<std::string> context)
    : where_(std::move(where)), context_(std::move(context)) {}

const char* Exception::what() const noexcept {
  // what() is noexcept: an allocation or logging failure must not terminate
  // the process, so it yields whatever text was composed so far.
  try {
    what_.clear();
    what_ += log_header_;
    what_ += "[Where: ";
    what_ += where_;
    what_ += "] ";
    what_ += info();
    what_ += "!";
    if (context_) {
      what_ += " [Context: ";
      what_ += *context_;
      what_ += "]";
    }
    Logger::GetInstance().Log(what_, Logger::Level::Info);
  } catch (...) {
  }
  return what_.c_str();
}

}  // namespace orbitra::exceptions
