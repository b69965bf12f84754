#pragma once

#include <exception>
#include <optional>
#include <string>

namespace orbitra::exceptions {

// Failure with a where-text, a kind text and an optional detail. The text is
// composed (and logged) only when what() is read.
class Exception : public std::exception {
 public:
  static const std::string log_header_;

  Exception(std::string where, std::optional<std::string> context = std::nullopt);
  ~Exception() override = default;

  const char* what() const noexcept override;
  virtual std::string info() const = 0;

  const std::string& where() const noexcept { return where_; }
  const std::optional<std::string>& context() const noexcept { return context_; }

 private:
  std::string where_;
  mutable std::string what_;
  std::optional<std::string> context_;
};

class Simulator : public Exception {
 public:
  using Exception::Exception;
  std::string info() const override { return "Simulator exception"; }
};

class GateFactory : public Exception {
 public:
  using Exception::Exception;
  std::string info() const override { return "GateFactory exception"; }
};

class Unknown : public Exception {
 public:
  using Exception::Exception;
  std::string info() const override { return "Unknown exception occured"; }
};

}  // namespace orbitra::exceptions
