// Small text helpers of the tests.
#pragma once

#include <string>

// text with every occurrence of from replaced by to.
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}
