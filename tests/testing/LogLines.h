#pragma once

// Reading back the logger's lines in tests.

#include <cctype>
#include <string>

namespace testing_support {

// Removes terminal colour sequences (ESC [ ... m).
inline std::string StripColour(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Splits "ORBITRA: [YYYY-MM-DD HH:MM:SS] [level] text"; false if the line
// does not have that shape.
inline bool ParseLine(const std::string& line, std::string& level, std::string& text) {
  const std::string head = "ORBITRA: [";
  if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 23) return false;
  const std::string stamp = line.substr(head.size(), 19);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 'd';
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != want) return false;
  }
  std::size_t pos = head.size() + 19;
  if (line.compare(pos, 3, "] [") != 0) return false;
  pos += 3;
  const std::size_t close = line.find("] ", pos);
  if (close == std::string::npos) return false;
  level = line.substr(pos, close - pos);
  text = line.substr(close + 2);
  return true;
}

}  // namespace testing_support
