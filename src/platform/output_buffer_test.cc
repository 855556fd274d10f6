#include "platform/output_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OutputBufferTest, HandsOnWholePiecesInOrder) {
  // Each step appends a piece, or flushes when it is empty; a capacity of 8
  // bytes keeps the cases small.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> sunk;  // what the sink got, block by block
  } cases[] = {
      {"nothing held, nothing handed on", {"", ""}, {}},
      {"small pieces wait for the flush", {"ab\n", "cd\n", ""}, {"ab\ncd\n"}},
      {"a piece that does not fit sends the held ones first",
       {"abc\n", "defgh\n", ""},
       {"abc\n", "defgh\n"}},
      {"a piece that fills the buffer exactly stays", {"abc\n", "def\n", "", ""}, {"abc\ndef\n"}},
      {"a large piece goes on at once, after the held ones",
       {"ab\n", "0123456789\n", "c\n", ""},
       {"ab\n", "0123456789\n", "c\n"}},
      {"a large piece alone", {"0123456789\n"}, {"0123456789\n"}},
      {"held pieces survive a flush of nothing", {"", "a\n", "", "b\n", ""}, {"a\n", "b\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sunk;
    OutputBuffer buffer([&](std::string_view bytes) { sunk.emplace_back(bytes); }, 8);
    for (const std::string& step : c.steps) {
      if (step.empty()) {
        buffer.Flush();
      } else {
        buffer.Append(step);
      }
    }
    EXPECT_EQ(sunk, c.sunk);
  }
}

}  // namespace
