/*
 * Gathers small pieces in one string and passes them to the sink in order, never splitting a
 * piece.
 */
#include "platform/output_buffer.h"

void OutputBuffer::Append(std::string_view bytes) {
  if (held_.size() + bytes.size() > capacity_) Flush();
  if (bytes.size() >= capacity_) {
    sink_(bytes);
    return;
  }
  if (held_.capacity() < capacity_) held_.reserve(capacity_);
  held_.append(bytes);
}

void OutputBuffer::Flush() {
  if (held_.empty()) return;
  sink_(held_);
  held_.clear();
}
