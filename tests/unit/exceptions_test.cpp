/*
 * Tests how exceptions compose their messages and what they log. what() builds "Exception =>
 * [Where: ...] <kind> exception!" and adds "[Context: ...]" when a context is given. Each call to
 * what() writes that text as one info line on the console, while throwing or copying an exception
 * writes nothing. LogAndThrow logs its joined text at error level and throws the same text as
 * std::runtime_error. A global environment moves the working directory into a fresh temporary
 * directory, and ConsoleLines captures stdout around a body and returns its lines with colour
 * codes removed.
 */
#include "support/Exceptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/LogAndThrow.h"
#include "testing/LogLines.h"

namespace {

using testing_support::ParseLine;
using testing_support::StripColour;

namespace ex = orbitra::exceptions;

// The log file goes to the working directory: keep it out of the build tree.
class TempWorkingDir : public testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place and creates the directory, so the
    // template must be a writable array.
    char dir[] = "/tmp/vorn_exceptions_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    // The change of directory happens before any test runs, so the log file is created inside the
    // temporary directory.
    ASSERT_EQ(::chdir(dir), 0);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};
// Registered during static initialisation; the test framework takes ownership of the environment.
[[maybe_unused]] testing::Environment* const kTempDir = testing::AddGlobalTestEnvironment(new TempWorkingDir);

// Console lines written while `body` runs, colour codes removed.
template <class F>
std::vector<std::string> ConsoleLines(F&& body) {
  // Each capture must be ended by GetCapturedStdout before another starts.
  testing::internal::CaptureStdout();
  body();
  const std::string out = StripColour(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Exceptions, ComposedTexts) {
  struct Case {
    std::shared_ptr<ex::Exception> e;
    std::string text;
  };
  // A nullopt context drops the Context part entirely, while an empty string still yields
  // "[Context: ]".
  const Case cases[] = {
      {std::make_shared<ex::GateFactory>("CreateGate", "Gate type not registered in factory"),
       "Exception => [Where: CreateGate] GateFactory exception! [Context: Gate type not registered in factory]"},
      {std::make_shared<ex::Unknown>("a CUDA method failed"),
       "Exception => [Where: a CUDA method failed] Unknown exception occured!"},
      {std::make_shared<ex::Simulator>("StateVector: SetInitialState", "Impossible to set Zero state for 0 qubits"),
       "Exception => [Where: StateVector: SetInitialState] Simulator exception! [Context: Impossible to set Zero "
       "state for 0 qubits]"},
      {std::make_shared<ex::Simulator>("", std::nullopt), "Exception => [Where: ] Simulator exception!"},
      {std::make_shared<ex::Simulator>("x", ""), "Exception => [Where: x] Simulator exception! [Context: ]"},
  };
  for (const auto& c : cases) {
    // what() is called inside the capture, so its single log line is counted.
    const auto lines = ConsoleLines([&] { EXPECT_EQ(std::string(c.e->what()), c.text); });
    ASSERT_EQ(lines.size(), 1u);
    std::string level, text;
    ASSERT_TRUE(ParseLine(lines[0], level, text)) << lines[0];
    EXPECT_EQ(level, "info");
    EXPECT_EQ(text, c.text);
  }
}

TEST(Exceptions, RaisingLogsNothingReadingLogsEachTime) {
  std::optional<ex::GateFactory> caught;
  auto quiet = ConsoleLines([&] {
    try {
      // Braces in the context pass through literally and are not treated as format fields.
      throw ex::GateFactory("ConstructGate", "bad {} arity");
    } catch (const ex::GateFactory& e) {
      caught = e;
    }
  });
  // Throwing, catching and copying the exception logged nothing.
  EXPECT_TRUE(quiet.empty());

  std::string first, second;
  auto lines = ConsoleLines([&] {
    first = caught->what();
    second = caught->what();
  });
  EXPECT_EQ(first, "Exception => [Where: ConstructGate] GateFactory exception! [Context: bad {} arity]");
  EXPECT_EQ(second, first);  // rebuilt, not appended to
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    std::string level, text;
    ASSERT_TRUE(ParseLine(l, level, text)) << l;
    EXPECT_EQ(level, "info");
    EXPECT_EQ(text, first);
  }
}

TEST(LogAndThrow, ThrowsTheLoggedTextAsRuntimeError) {
  std::string what;
  auto lines = ConsoleLines([&] {
    try {
      // The prefix and the text are joined as they are; "{}" and "{0}" are not formatted.
      orbitra::LogAndThrow("StateVector => ", "Resize: {} braces {0} kept");
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what, "StateVector => Resize: {} braces {0} kept");
  ASSERT_EQ(lines.size(), 1u);
  std::string level, text;
  ASSERT_TRUE(ParseLine(lines[0], level, text)) << lines[0];
  EXPECT_EQ(level, "error");
  EXPECT_EQ(text, what);
}

}  // namespace
