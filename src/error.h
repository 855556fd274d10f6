// The error value that functions return next to their result: empty when all
// went well, otherwise the text the operator will read.
#pragma once

#include <string>
#include <utility>

class Error {
 public:
  Error() = default;

  // A failure with its finished text.
  static Error Failure(std::string text) { return Error(std::move(text), false); }
  // A failure because the file-system entry does not exist.
  static Error NotFound(std::string text) { return Error(std::move(text), true); }

  // True when this holds a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  bool not_found() const { return not_found_; }
  const std::string& text() const { return text_; }

 private:
  Error(std::string text, bool not_found)
      : failed_(true), not_found_(not_found), text_(std::move(text)) {}

  bool failed_ = false;
  bool not_found_ = false;
  std::string text_;
};
