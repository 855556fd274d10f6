// The texts of the export's records. A decoded export keeps every text it
// read in one TextStore, packed end to end in large blocks, and its records
// hold TextViews into it: a record costs 16 bytes per text field and no
// allocation of its own, and copying a record copies views, not texts.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// A text of a record: a view whose bytes live elsewhere, in the export's
// TextStore or, for records built by hand, in a literal or a string that
// outlives the record. It cannot be made from a string that is about to go
// (an rvalue), which would leave it pointing at freed memory; a view made
// by hand of such a string is not caught.
class TextView : public std::string_view {
 public:
  constexpr TextView() = default;
  constexpr TextView(const char* text) : std::string_view(text) {}
  constexpr TextView(std::string_view text) : std::string_view(text) {}
  TextView(const std::string& text) : std::string_view(text) {}
  TextView(std::string&&) = delete;
  TextView(const std::string&&) = delete;
};

// Append-only storage for texts. Blocks never move, so a view stays valid
// as long as the store lives, however the records that hold it are moved.
class TextStore {
 public:
  TextStore() = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  TextView Keep(std::string_view text) {
    if (text.empty()) return TextView();
    if (text.size() > left_) return KeepInNewBlock(text);
    char* at = free_;
    std::memcpy(at, text.data(), text.size());
    free_ += text.size();
    left_ -= text.size();
    return TextView(std::string_view(at, text.size()));
  }

 private:
  static constexpr size_t kBlockSize = size_t{64} << 10;

  // A text too long to share a block gets one of its own, and the current
  // block stays open for the short texts that follow.
  TextView KeepInNewBlock(std::string_view text) {
    const bool own = text.size() > kBlockSize / 4;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(own ? text.size() : kBlockSize));
    char* at = blocks_.back().get();
    std::memcpy(at, text.data(), text.size());
    if (!own) {
      free_ = at + text.size();
      left_ = kBlockSize - text.size();
    }
    return TextView(std::string_view(at, text.size()));
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
};

}  // namespace torvane
