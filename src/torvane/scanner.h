// The syntax layer of the export reader: walks the document bytes once,
// checks that they are well-formed, and hands the binding one start or end
// tag at a time, with the character data in between already decoded. It
// builds no tree: open elements are a stack of their names, so any depth
// of nesting costs memory but no call stack.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torvane {

class Scanner {
 public:
  enum class Item {
    kStart,  // a start tag; see prefix(), local(), attributes()
    kEnd,    // the end of the innermost open element
    kNone,   // the document ended before any element started
    kFault,  // refused; see TakeError()
  };

  struct Attribute {
    std::string_view prefix;
    std::string_view local;
    std::string_view value;  // decoded; valid until the next call of Next()
  };

  explicit Scanner(std::string_view doc);

  // Reads on to the next start or end tag. Text and CDATA pieces met on the
  // way, with references decoded and line ends normalised, are appended to
  // *text unless it is null; comments, processing instructions and
  // declarations are dropped. An empty-element tag gives kStart and then, on
  // the next call, kEnd without reading further.
  Item Next(std::string* text);

  // Reads past the content and the end of the element whose start tag Next()
  // just gave, checking all of it.
  bool Skip();

  // For the element whose start tag Next() just gave: when its content is a
  // single run of plain ASCII characters (nothing to decode or to check
  // more closely) followed by its end tag, reads both and sets *text to the
  // run, which lies in the document. Otherwise reads nothing and returns
  // false, leaving the content to Next(). Most elements of an export hold
  // such a run, and most of its time goes to them.
  bool SimpleContent(std::string_view* text);

  // Name and attributes of the start tag that Next() just gave.
  std::string_view prefix() const { return prefix_; }
  std::string_view local() const { return local_; }
  std::span<const Attribute> attributes() const { return attributes_; }

  Error TakeError() { return std::move(error_); }

  // How far the reading has come, and how many bytes are left.
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  enum class Mode { kText, kAttr, kCdata };
  enum class NameRead { kName, kNoName, kFault };

  Item ReadMarkup(std::string* text);
  // After "</": the position after the end tag when it closes the innermost
  // element with the very bytes of its start tag's name, or null.
  const char* MatchEndTag(const char* p) const;
  // Mostly start tags are a plain name closed at once: read here when so,
  // otherwise nothing is read and ReadStartTag reads the tag.
  bool ReadPlainStartTag();
  bool ReadStartTag();
  Item ReadEndTag();
  bool ReadComment();
  bool ReadDirective();
  bool ReadProcInst();
  bool CheckDeclaration(std::string_view content);
  // Reads a text piece, attribute value (after its opening quote) or CDATA
  // section (after "<![CDATA[") and appends it, decoded, to *sink.
  template <Mode mode>
  bool ReadPiece(char quote, std::string* sink);
  bool ReadReference(std::string* sink);
  // Reads a name at p_; *colon receives the offset of its first colon, or
  // npos.
  NameRead ReadName(std::string_view* name, size_t* colon);
  void SkipSpace();
  void NoteBadChar(char32_t r, bool invalid_utf8);

  bool Fail(const char* at, std::string_view what);
  bool FailEof() { return Fail(end_, "unexpected EOF"); }

  const char* begin_;
  const char* p_;
  const char* end_;

  // The name of each open element, in the document.
  std::vector<std::string_view> open_;
  bool need_close_ = false;

  std::string_view prefix_;
  std::string_view local_;
  struct RawAttribute {
    std::string_view name;
    size_t colon = 0;
    size_t value_at = 0;  // in attribute_text_, which may move while a tag is read
    size_t value_size = 0;
  };
  std::vector<RawAttribute> raw_attributes_;
  std::vector<Attribute> attributes_;
  std::string attribute_text_;  // decoded attribute values of one start tag

  // The first character fault of the piece being read: reported when the
  // piece ends unless a fault that is reported where it stands comes first.
  enum class BadChar { kNone, kInvalidUtf8, kIllegal };
  BadChar bad_char_ = BadChar::kNone;
  char32_t bad_code_ = 0;

  Error error_;
};

}  // namespace torvane
