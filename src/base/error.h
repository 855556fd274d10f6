// The error value that functions return next to their result: empty when all
// went well, otherwise the text the operator will read, and the title of the
// notice that tells it once it has come up to the entry.
#pragma once

#include <string>
#include <string_view>
#include <utility>

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A failure with its finished text.
  static Error Failure(std::string text) { return Error(std::move(text), Kind::kOther); }
  // A failure because the file-system entry does not exist.
  static Error NotFound(std::string text) { return Error(std::move(text), Kind::kNotFound); }
  // A failure because something is already at the target of a no-replace
  // rename.
  static Error Exists(std::string text) { return Error(std::move(text), Kind::kExists); }
  // The operator asked the run to stop while the operation was under way; it
  // was abandoned and left nothing behind.
  static Error Interrupted(std::string text) { return Error(std::move(text), Kind::kInterrupted); }
  // A failure because another process holds the lock that was asked for.
  static Error Busy(std::string text) { return Error(std::move(text), Kind::kBusy); }
  // A failure because what was found is not the program's own to use; the
  // text says what was found.
  static Error Foreign(std::string text) { return Error(std::move(text), Kind::kForeign); }
  // A failure because a link (a symbolic link, junction or mount point)
  // stands where a folder of the program's own was to be opened.
  static Error Link(std::string text) { return Error(std::move(text), Kind::kLink); }
  // A failure whose notice has been shown already: only its exit code is
  // left to give.
  static Error Told(std::string text) { return Error(std::move(text), Kind::kTold); }

  // The same failure under the notice title it is to be shown with.
  Error Titled(std::string title) && {
    title_ = std::move(title);
    return std::move(*this);
  }
  // The failure with another text, of the same kind and title.
  Error Retold(std::string text) && {
    text_ = std::move(text);
    return std::move(*this);
  }

  // The failure with the text's front, old_front, put as new_front: a
  // system's error retold as the caller's operation ("rename <a> <b>: <msg>"
  // as "write <b>: <msg>"). Unchanged where the text does not start so.
  Error Reworded(std::string_view old_front, std::string_view new_front) && {
    if (text_.starts_with(old_front))
      text_ = std::string(new_front) + text_.substr(old_front.size());
    return std::move(*this);
  }

  // The system's message at the end of an "<op> <path>: <msg>" text: what
  // follows its last ": ", or the whole text where there is none.
  std::string_view message() const {
    const size_t colon = text_.rfind(": ");
    return colon == std::string::npos ? std::string_view(text_)
                                      : std::string_view(text_).substr(colon + 2);
  }

  // True when this holds a failure.
  explicit operator bool() const { return failed_; }
  bool not_found() const { return kind_ == Kind::kNotFound; }
  bool exists() const { return kind_ == Kind::kExists; }
  bool interrupted() const { return kind_ == Kind::kInterrupted; }
  bool busy() const { return kind_ == Kind::kBusy; }
  bool foreign() const { return kind_ == Kind::kForeign; }
  bool told() const { return kind_ == Kind::kTold; }
  bool link() const { return kind_ == Kind::kLink; }
  const std::string& text() const { return text_; }
  // Empty unless Titled: a notice with an empty caption.
  const std::string& title() const { return title_; }

 private:
  enum class Kind { kOther, kNotFound, kExists, kInterrupted, kBusy, kForeign, kTold, kLink };
  Error(std::string text, Kind kind) : failed_(true), kind_(kind), text_(std::move(text)) {}

  bool failed_ = false;
  Kind kind_ = Kind::kOther;
  std::string text_;
  std::string title_;
};
