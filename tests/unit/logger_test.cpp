#include "support/Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Exceptions.h"
#include "support/LogAndThrow.h"

// The logger is a process-wide singleton bound to the working directory of
// its first use: every scenario runs in a forked child working in its own
// directory; this process never logs.

#include "testing/LogLines.h"

namespace {

using testing_support::ParseLine;
using testing_support::StripColour;

namespace fs = std::filesystem;
using orbitra::Logger;

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vorn_logger_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `body` in a child working in dir_ with its standard output appended
  // to dir_/stdout; the child's exit code is body's result.
  int RunChild(const std::function<int()>& body) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 100;
      const int fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0 && ::dup2(fd, 1) == 1 && ::chdir(dir_.c_str()) == 0) code = body();
      std::fflush(stdout);
      std::exit(code);  // static destructors close, and so flush, the log file
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) lines.push_back(StripColour(l));
    return lines;
  }
  std::vector<std::string> FileLines() const { return Lines(dir_ / "logs" / "svs_logs.txt"); }
  std::vector<std::string> ConsoleLines() const { return Lines(dir_ / "stdout"); }

  fs::path dir_;
};

void ExpectLine(const std::string& line, const std::string& level, const std::string& text) {
  std::string got_level, got_text;
  ASSERT_TRUE(ParseLine(line, got_level, got_text)) << line;
  EXPECT_EQ(got_level, level);
  EXPECT_EQ(got_text, text);
}

TEST_F(LoggerTest, FirstLineCreatesTheFileWithThePatternAndVerbatimText) {
  ASSERT_EQ(RunChild([] {
              Logger::GetInstance().Log("braces {} {0} { kept", Logger::Level::Error);
              Logger::GetInstance().Log("second", Logger::Level::Info);
              return 0;
            }),
            0);
  for (const auto& lines : {FileLines(), ConsoleLines()}) {
    ASSERT_EQ(lines.size(), 2u);
    ExpectLine(lines[0], "error", "braces {} {0} { kept");
    ExpectLine(lines[1], "info", "second");
  }
}

TEST_F(LoggerTest, LaterProcessesAppend) {
  for (const char* text : {"run one", "run two", "run three"})
    ASSERT_EQ(RunChild([text] {
                Logger::GetInstance().Log(text, Logger::Level::Error);
                return 0;
              }),
              0);
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 3u);
  ExpectLine(lines[0], "error", "run one");
  ExpectLine(lines[1], "error", "run two");
  ExpectLine(lines[2], "error", "run three");
}

// A line is in the file as soon as Log returns: the child reads it back,
// then is killed, which skips every destructor and exit-time flush.
TEST_F(LoggerTest, EachLineIsInTheFileWhenLogged) {
  const auto contains = [](const std::string& text) {
    std::ifstream in("logs/svs_logs.txt");
    for (std::string l; std::getline(in, l);)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  const int code = RunChild([&] {
    Logger::GetInstance().Log("first error", Logger::Level::Error);
    if (!contains("first error")) return 1;
    (void)orbitra::exceptions::Simulator("Substitute", "read once").what();
    if (!contains("read once")) return 2;
    Logger::GetInstance().Log("last words", Logger::Level::Error);
    ::kill(::getpid(), SIGKILL);
    return 3;
  });
  EXPECT_EQ(code, 128 + SIGKILL);
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 3u);
  ExpectLine(lines[0], "error", "first error");
  ExpectLine(lines[1], "info", "Exception => [Where: Substitute] Simulator exception! [Context: read once]");
  ExpectLine(lines[2], "error", "last words");
}

// Two processes write 12 MiB in 100 KiB lines: the second, appending to the
// first one's 6 MiB, rotates once. The live file stays within the bound and
// ends with the newest line; the older lines are all in the rotated file.
TEST_F(LoggerTest, RotationBoundsTheLiveFileAndKeepsTheNewestLines) {
  constexpr int kPerProcess = 60;
  const std::string filler(100 * 1024, 'x');
  const auto text = [&](int i) { return "line " + std::to_string(i) + " " + filler; };
  for (int first : {0, kPerProcess})
    ASSERT_EQ(RunChild([&] {
                for (int i = first; i < first + kPerProcess; ++i)
                  Logger::GetInstance().Log(text(i), Logger::Level::Error);
                return 0;
              }),
              0);
  const fs::path live = dir_ / "logs" / "svs_logs.txt";
  const fs::path rotated = dir_ / "logs" / "svs_logs.1.txt";
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "svs_logs.2.txt"));
  EXPECT_LE(fs::file_size(live), Logger::kFileMaxBytes);
  EXPECT_LE(fs::file_size(rotated), Logger::kFileMaxBytes);
  auto lines = Lines(rotated);
  const auto newest = Lines(live);
  ASSERT_FALSE(newest.empty());
  lines.insert(lines.end(), newest.begin(), newest.end());
  ASSERT_EQ(lines.size(), 2u * kPerProcess);
  for (int i = 0; i < 2 * kPerProcess; ++i) ExpectLine(lines[static_cast<std::size_t>(i)], "error", text(i));
}

TEST_F(LoggerTest, NothingReadNothingLogged) {
  ASSERT_EQ(RunChild([] {
              try {
                throw orbitra::exceptions::Simulator("Substitute", "unbound symbol");
              } catch (const orbitra::exceptions::Exception&) {
              }
              return 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  EXPECT_TRUE(ConsoleLines().empty());
}

TEST_F(LoggerTest, ExceptionTextAndLogAndThrowReachTheFile) {
  ASSERT_EQ(RunChild([] {
              const orbitra::exceptions::GateFactory e("CreateGate", "Gate type not registered in factory");
              e.what();
              e.what();
              try {
                orbitra::LogAndThrow("ApplyParameters => ", "bad target");
              } catch (const std::runtime_error&) {
              }
              return 0;
            }),
            0);
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string text =
      "Exception => [Where: CreateGate] GateFactory exception! [Context: Gate type not registered in factory]";
  ExpectLine(lines[0], "info", text);
  ExpectLine(lines[1], "info", text);
  ExpectLine(lines[2], "error", "ApplyParameters => bad target");
}

// `logs` is a plain file, so the log file cannot be opened (permission bits
// would not stop a root process). The report must still be made: on the
// console, with the intended text and exception.
TEST_F(LoggerTest, UnopenableLogFileFallsBackToConsole) {
  std::ofstream(dir_ / "logs") << "not a directory\n";
  const int code = RunChild([] {
    const orbitra::exceptions::Simulator e("ArgFunction", "division by zero");
    if (std::string(e.what()) != "Exception => [Where: ArgFunction] Simulator exception! [Context: division by zero]")
      return 1;
    try {
      orbitra::LogAndThrow("StateVector => ", "Resize: Number of qubits has to be less than max!");
    } catch (const std::runtime_error& err) {
      return std::string(err.what()) == "StateVector => Resize: Number of qubits has to be less than max!" ? 0 : 2;
    } catch (...) {
      return 3;
    }
    return 4;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "logs"));
  const auto lines = ConsoleLines();
  ASSERT_EQ(lines.size(), 2u);
  ExpectLine(lines[0], "info", "Exception => [Where: ArgFunction] Simulator exception! [Context: division by zero]");
  ExpectLine(lines[1], "error", "StateVector => Resize: Number of qubits has to be less than max!");
}

// Each Log holds the lock across both writes: concurrent callers leave the
// same order in the file and on the console.
TEST_F(LoggerTest, ConcurrentCallersKeepOneOrderInBothDestinations) {
  ASSERT_EQ(RunChild([] {
              auto writer = [](std::string tag) {
                for (int i = 0; i < 300; ++i) Logger::GetInstance().Log(tag + std::to_string(i), Logger::Level::Info);
              };
              std::thread a(writer, "a"), b(writer, "b");
              a.join();
              b.join();
              return 0;
            }),
            0);
  const auto file = FileLines();
  ASSERT_EQ(file.size(), 600u);
  EXPECT_EQ(file, ConsoleLines());
}

}  // namespace
