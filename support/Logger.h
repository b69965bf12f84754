#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace orbitra {

// Process-wide logger over spdlog: every line goes to "logs/svs_logs.txt"
// and to standard output. Used on failure paths only.
class Logger {
 public:
  // Values are spdlog's level numbers and are handed to it unchanged.
  enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Critical = 5, Off = 6 };

  static Logger& GetInstance();

  void Log(const std::string& message, Level level);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

 private:
  Logger();

  std::shared_ptr<spdlog::logger> console_logger_;
  std::shared_ptr<spdlog::logger> file_logger_;
  bool console_enabled_ = true;
  std::mutex mutex_;
};

}  // namespace orbitra
