#include "torvane/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace torvane {
namespace {

// A record must not be able to keep a view of a string that is about to go.
static_assert(!std::is_constructible_v<TextView, std::string&&>);
static_assert(!std::is_assignable_v<TextView&, std::string&&>);
static_assert(!std::is_constructible_v<TextView, const std::string&&>);
static_assert(std::is_constructible_v<TextView, const std::string&>);

// Texts of every size, from empty to longer than a block, kept in turn:
// every view still reads its own text once all are kept, whatever blocks
// were opened on the way.
TEST(TextStoreTest, EveryKeptTextStaysReadable) {
  TextStore store;
  std::vector<std::string> texts;
  std::vector<TextView> views;
  for (size_t i = 0; i < 3000; ++i) {
    const size_t size = i % 7 == 0 ? 0 : i % 500 == 1 ? 70000 + i : (i * 37) % 200;
    std::string text(size, static_cast<char>('a' + i % 26));
    if (!text.empty()) text.front() = '<';
    texts.push_back(text);
    views.push_back(store.Keep(text));
    // The source may change or go: the view does not depend on it.
    texts.back().assign(size, '#');
  }
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(i);
    std::string want(texts[i].size(), static_cast<char>('a' + i % 26));
    if (!want.empty()) want.front() = '<';
    EXPECT_EQ(std::string(views[i]), want);
  }
}

}  // namespace
}  // namespace torvane
