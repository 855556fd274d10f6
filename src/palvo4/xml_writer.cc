/*
 * Builds an indented XML document by appending to the caller's string. Two pieces of state steer
 * the layout: the number of open elements sets the indentation, and whether the latest tag was a
 * start tag decides if an end tag needs its own line. The caller pairs each start tag with an end
 * tag of the same name. With a callback the text leaves in parts, but only at the points where
 * MayCut() is called.
 */
#include "palvo4/xml_writer.h"

#include "base/strconv.h"
#include "palvo4/escape.h"
#include "palvo4/number_form.h"

namespace palvo4 {
namespace {

// A line feed and the indentation of the deepest element of the format
// (depth 10) and more, so that a line start is one append; deeper lines take
// several.
constexpr std::string_view kLineStart =
    "\n                                                                ";

}  // namespace

XmlWriter::XmlWriter(std::string* out, const std::function<void(std::string_view)>* put,
                     size_t partSize)
    : out_(out), put_(put), part_size_(partSize) {
  // Room for a part and the element that ends it, mostly.
  if (put_ != nullptr) out_->reserve(part_size_ + part_size_ / 4);
}

void XmlWriter::MayCut() {
  // Bytes added after the last cut stay in *out, so the caller has to pick up the final part
  // itself.
  if (put_ == nullptr || out_->size() < part_size_) return;
  (*put_)(*out_);
  out_->clear();
}

void XmlWriter::NewLine() {
  const size_t blanks = depth_ * 2;
  // The test is strict because the line feed takes one place: at depth 3 there are 6 blanks and 7
  // characters are appended.
  if (blanks < kLineStart.size()) {
    out_->append(kLineStart.substr(0, blanks + 1));
    return;
  }
  out_->push_back('\n');
  for (size_t left = blanks; left > 0;) {
    // Index 0 is the line feed, so a pass can take at most size() - 1 blanks, starting at index 1.
    const size_t n = left < kLineStart.size() - 1 ? left : kLineStart.size() - 1;
    out_->append(kLineStart.substr(1, n));
    left -= n;
  }
}

void XmlWriter::BeginStartTag(std::string_view name) {
  // The root start tag is the first byte of the document.
  if (depth_ > 0) NewLine();
  out_->push_back('<');
  out_->append(name);
  // Raised after NewLine(), so that a tag is indented by the elements around it and its children
  // by one step more.
  ++depth_;
  after_start_tag_ = true;
}

void XmlWriter::Attribute(std::string_view name, std::string_view value) {
  out_->push_back(' ');
  out_->append(name);
  out_->append("=\"");
  AppendEscaped(out_, value);
  out_->push_back('"');
}

void XmlWriter::Attribute(std::string_view name, int64_t value) {
  out_->push_back(' ');
  out_->append(name);
  out_->append("=\"");
  AppendInt(out_, value);
  out_->push_back('"');
}

void XmlWriter::Attribute(std::string_view name, uint64_t value) {
  out_->push_back(' ');
  out_->append(name);
  out_->append("=\"");
  AppendUint(out_, value);
  out_->push_back('"');
}

void XmlWriter::FinishStartTag() { out_->push_back('>'); }

// Leaves after_start_tag_ alone: text directly after a start tag keeps the end tag on the line,
// text after a child does not.
void XmlWriter::Text(std::string_view value) { AppendEscaped(out_, value); }

void XmlWriter::EndTag(std::string_view name) {
  // Lowered before NewLine() so that the end tag lines up with its start tag. An element must be
  // open, since depth_ is unsigned and would wrap at zero.
  --depth_;
  if (!after_start_tag_) NewLine();
  out_->append("</");
  out_->append(name);
  out_->push_back('>');
  after_start_tag_ = false;
}

void XmlWriter::TextElement(std::string_view name, std::string_view value) {
  StartTag(name);
  AppendEscaped(out_, value);
  EndTag(name);
}

// A plain int is ambiguous among these overloads, so callers name the type, as in int64_t{-3}.
void XmlWriter::NumberElement(std::string_view name, int64_t value) {
  StartTag(name);
  AppendInt(out_, value);
  EndTag(name);
}

void XmlWriter::NumberElement(std::string_view name, uint64_t value) {
  StartTag(name);
  AppendUint(out_, value);
  EndTag(name);
}

void XmlWriter::NumberElement(std::string_view name, double value) {
  StartTag(name);
  AppendReal(out_, value);
  EndTag(name);
}

void XmlWriter::NumberElement(std::string_view name, float value) {
  StartTag(name);
  AppendReal(out_, value);
  EndTag(name);
}

}  // namespace palvo4
