// Standard output held back and handed on in large blocks: the conversion
// prints one short line per unmapped metadata item, and a system call per
// line would cost more than the rest of the run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class OutputBuffer {
 public:
  // Hands its bytes on to the system; it is given whole pieces only, so a
  // console that needs whole characters gets them.
  using Sink = std::function<void(std::string_view)>;

  explicit OutputBuffer(Sink sink, size_t capacity = size_t{64} << 10)
      : sink_(std::move(sink)), capacity_(capacity) {}

  // Appends the piece, first handing on what is held when the piece would
  // not fit. A piece as large as the buffer goes on at once.
  void Append(std::string_view bytes);

  // Hands on what is held.
  void Flush();

 private:
  Sink sink_;
  size_t capacity_;
  std::string held_;
};
