#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace orbitra {

// Process-wide logger over spdlog: every line goes to "logs/svs_logs.txt"
// and to standard output. Used on failure paths only.
//
// Each line is flushed to the file as it is written: failures are rare, and
// a crash or kill right after one must not lose it. The file is rotated so a
// long-running process that keeps failing cannot fill the disk: when a line
// would take the live file past kFileMaxBytes (10 MiB), the file becomes
// "logs/svs_logs.1.txt" (older ones move up to .2 and .3, the one beyond
// kRotatedFiles (3) is deleted) and the line starts a new
// "logs/svs_logs.txt". The log thus holds at most 40 MiB, the newest lines in
// the live file. A process appending to an existing file counts its size;
// each process counts only its own writes after that, so processes logging
// at the same time may overshoot the bound.
class Logger {
 public:
  // Values are spdlog's level numbers and are handed to it unchanged.
  enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Critical = 5, Off = 6 };

  static constexpr std::size_t kFileMaxBytes = std::size_t{10} << 20;
  static constexpr std::size_t kRotatedFiles = 3;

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
