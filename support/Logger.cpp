#include "support/Logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace orbitra {

namespace {

constexpr const char* kPattern = "ORBITRA: [%Y-%m-%d %H:%M:%S] [%l] %v";

std::shared_ptr<spdlog::logger> MakeConsoleLogger() {
  try {
    return spdlog::stdout_color_mt("console", spdlog::color_mode::automatic);
  } catch (const std::exception&) {
    // Name already taken in the registry: keep an unregistered logger of our own.
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    return std::make_shared<spdlog::logger>("console", std::move(sink));
  }
}

std::shared_ptr<spdlog::logger> MakeFileLogger() {
  try {
    // Opens for appending; the size so far counts towards the first rotation.
    auto logger =
        spdlog::rotating_logger_mt("orbitra_file", "logs/svs_logs.txt", Logger::kFileMaxBytes, Logger::kRotatedFiles);
    logger->flush_on(spdlog::level::trace);
    return logger;
  } catch (const std::exception&) {
    // The logger is built while a failure is being reported (often inside a
    // noexcept what()); an unwritable working directory must not replace that
    // report, so the file is dropped and the console carries on alone.
    return nullptr;
  }
}

}  // namespace

Logger::Logger() : console_logger_(MakeConsoleLogger()), file_logger_(MakeFileLogger()) {
  spdlog::set_pattern(kPattern, spdlog::pattern_time_type::local);
  // Unregistered loggers are not reached by the global pattern.
  console_logger_->set_pattern(kPattern, spdlog::pattern_time_type::local);
  if (file_logger_) file_logger_->set_pattern(kPattern, spdlog::pattern_time_type::local);
}

Logger::~Logger() {
  file_logger_.reset();
  console_logger_.reset();
}

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

void Logger::Log(const std::string& message, Level level) {
  const auto lvl = static_cast<spdlog::level::level_enum>(static_cast<int>(level));
  const spdlog::string_view_t text(message.data(), message.size());
  std::lock_guard<std::mutex> lock(mutex_);
  // The source_loc overload takes the text as it is, never as a format string.
  if (file_logger_) file_logger_->log(spdlog::source_loc{}, lvl, text);
  if (console_enabled_ && console_logger_) console_logger_->log(spdlog::source_loc{}, lvl, text);
}

}  // namespace orbitra
