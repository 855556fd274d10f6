// Writes elements, attributes and text into one output string in the import
// file's layout: each start tag on a new line indented by two blanks per open
// element, an end tag on the same line when nothing was opened inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace palvo4 {

class XmlWriter {
 public:
  // Appends to *out, which must outlive the writer, as does put. With put,
  // each MayCut() that finds at least partSize bytes in *out hands them to
  // put, and *out starts again, empty, in the same room.
  explicit XmlWriter(std::string* out, const std::function<void(std::string_view)>* put = nullptr,
                     size_t partSize = 0);

  // A point at which the document may be cut into parts.
  void MayCut();

  // Starts "<name"; attributes may follow until FinishStartTag().
  void BeginStartTag(std::string_view name);
  void Attribute(std::string_view name, std::string_view value);
  // Number attributes: their digits need no escaping.
  void Attribute(std::string_view name, int64_t value);
  void Attribute(std::string_view name, uint64_t value);
  void FinishStartTag();

  // An element without attributes whose content comes next.
  void StartTag(std::string_view name) {
    BeginStartTag(name);
    FinishStartTag();
  }
  void Text(std::string_view value);
  void EndTag(std::string_view name);

  // An element holding only the given text, on one line.
  void TextElement(std::string_view name, std::string_view value);
  // The same for numbers, in their written forms.
  void NumberElement(std::string_view name, int64_t value);
  void NumberElement(std::string_view name, uint64_t value);
  void NumberElement(std::string_view name, double value);
  void NumberElement(std::string_view name, float value);

  size_t depth() const { return depth_; }

 private:
  void NewLine();

  std::string* out_;
  const std::function<void(std::string_view)>* put_;
  size_t part_size_;
  size_t depth_ = 0;
  // Whether the latest tag was a start tag: then the next end tag closes an
  // element without child elements and stays on its line.
  bool after_start_tag_ = false;
};

}  // namespace palvo4
