#include "torvane/scanner.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/strconv.h"
#include "torvane/xmlchars.h"

namespace torvane {

namespace {

// Splits a name whose first colon, if any, is already known.
void SplitAt(std::string_view name, size_t colon, std::string_view* prefix,
             std::string_view* local) {
  if (colon == std::string_view::npos) {
    *prefix = {};
    *local = name;
  } else {
    *prefix = name.substr(0, colon);
    *local = name.substr(colon + 1);
  }
}

}  // namespace

Scanner::Scanner(std::string_view doc)
    : begin_(doc.data()), p_(doc.data()), end_(doc.data() + doc.size()) {}

bool Scanner::Fail(const char* at, std::string_view what) {
  // Only a refusal needs the line, so it is counted here rather than on
  // every byte of the pass.
  const size_t line = 1 + static_cast<size_t>(std::count(begin_, at, '\n'));
  std::string msg = "XML syntax error on line ";
  AppendUint(&msg, line);
  msg += ": ";
  msg += what;
  error_ = Error::Failure(std::move(msg));
  return false;
}

void Scanner::SkipSpace() {
  const char* p = p_;
  while (p < end_ && (ByteClass(*p) & kSpace)) ++p;
  p_ = p;
}

Scanner::NameRead Scanner::ReadName(std::string_view* name, size_t* colon) {
  // Most names are ASCII without a prefix, and such a name is valid unless
  // it starts with a digit, '.' or '-'.
  const char* plain_end = SkipPlainName(p_, end_);
  if (plain_end != p_ && plain_end != end_ && !IsNameRunByte(*plain_end)) {
    if (IsAsciiNameStart(*p_)) {
      *name = std::string_view(p_, static_cast<size_t>(plain_end - p_));
      *colon = std::string_view::npos;
      p_ = plain_end;
      return NameRead::kName;
    }
  }
  if (p_ == end_) {
    FailEof();
    return NameRead::kFault;
  }
  if (!IsNameRunByte(*p_)) return NameRead::kNoName;
  // A local cursor: the table reads could alias the member, which would
  // then be stored on every byte.
  const char* start = p_;
  const char* p = p_;
  uint8_t seen = 0;
  while (p < end_) {
    const uint8_t f = ByteClass(*p);
    if ((f & kNameRun) == 0) break;
    seen |= f;
    ++p;
  }
  p_ = p;
  *colon = std::string_view::npos;
  if (seen & kColon) {
    for (const char* q = start;; ++q) {
      if (*q == ':') {
        *colon = static_cast<size_t>(q - start);
        break;
      }
    }
  }
  const bool ascii = (seen & kHigh) == 0;
  // A name must be followed by something: its end is only known then.
  if (p_ == end_) {
    FailEof();
    return NameRead::kFault;
  }
  *name = std::string_view(start, static_cast<size_t>(p_ - start));
  const bool valid = ascii ? IsAsciiNameStart(*start) : IsXmlName(*name);
  if (!valid) {
    std::string what = "invalid XML name: ";
    what += *name;
    Fail(p_, what);
    return NameRead::kFault;
  }
  return NameRead::kName;
}

inline const char* Scanner::MatchEndTag(const char* p) const {
  if (open_.empty()) return nullptr;
  const std::string_view open = open_.back();
  const size_t n = open.size();
  if (static_cast<size_t>(end_ - p) <= n) return nullptr;
  if (std::endian::native == std::endian::little && n <= 8 && end_ - p > 8) {
    // Names are mostly short: compared as one word each. The open name lies
    // before p, so its eight bytes are inside the document too.
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, open.data(), 8);
    if (((a ^ b) << (64 - 8 * n)) != 0) return nullptr;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != open[i]) return nullptr;
    }
  }
  if (IsNameRunByte(p[n])) return nullptr;
  p += n;
  while (p < end_ && (ByteClass(*p) & kSpace)) ++p;
  if (p == end_ || *p != '>') return nullptr;
  return p + 1;
}

inline bool Scanner::ReadPlainStartTag() {
  // A plain name closed at once by '>' or "/>".
  const char* name_end = SkipPlainName(p_, end_);
  if (name_end == p_ || end_ - name_end < 2 || (*name_end != '>' && *name_end != '/')) {
    return false;
  }
  const bool empty = *name_end == '/';
  if (!IsAsciiNameStart(*p_) || (empty && name_end[1] != '>')) {
    return false;
  }
  const std::string_view name(p_, static_cast<size_t>(name_end - p_));
  p_ = name_end + (empty ? 2 : 1);
  open_.push_back(name);
  need_close_ = empty;
  prefix_ = {};
  local_ = name;
  attributes_.clear();
  return true;
}

Scanner::Item Scanner::Next(std::string* text) {
  if (need_close_) {
    need_close_ = false;
    open_.pop_back();
    return Item::kEnd;
  }
  while (p_ < end_) {
    if (*p_ != '<') {
      // Mostly a run of plain characters up to the next tag; anything else
      // is read again with every rule.
      const char* stop = SkipPlain<kStopText>(p_, end_);
      if (stop != end_ && *stop == '<') {
        if (text != nullptr) text->append(p_, static_cast<size_t>(stop - p_));
        p_ = stop;
      } else if (!ReadPiece<Mode::kText>(0, text)) {
        return Item::kFault;
      }
      continue;
    }
    ++p_;
    // Start and end tags straight away; the rarer markup through ReadMarkup.
    if (p_ != end_ && *p_ == '/') {
      ++p_;
      return ReadEndTag();
    }
    if (p_ != end_ && (ByteClass(*p_) & kNameRun)) {
      return ReadPlainStartTag() || ReadStartTag() ? Item::kStart : Item::kFault;
    }
    const Item item = ReadMarkup(text);
    if (item != Item::kNone) return item;
  }
  if (open_.empty()) return Item::kNone;
  FailEof();
  return Item::kFault;
}

bool Scanner::SimpleContent(std::string_view* text) {
  if (need_close_) {
    need_close_ = false;
    open_.pop_back();
    *text = {};
    return true;
  }
  const char* stop = SkipPlain<kStopText>(p_, end_);
  if (end_ - stop < 2 || stop[0] != '<' || stop[1] != '/') return false;
  const char* after = MatchEndTag(stop + 2);
  if (after == nullptr) return false;
  *text = std::string_view(p_, static_cast<size_t>(stop - p_));
  p_ = after;
  open_.pop_back();
  return true;
}

bool Scanner::Skip() {
  // Counting open elements on the scanner's own stack rather than by
  // recursion keeps any depth of nesting off the call stack.
  const size_t depth = open_.size();
  for (;;) {
    switch (Next(nullptr)) {
      case Item::kEnd:
        if (open_.size() < depth) return true;
        break;
      case Item::kStart:
        break;
      default:
        return false;
    }
  }
}

// Reads the markup after a '<' that is neither an end tag nor a start tag
// with a name (Next reads those); kNone means it was one that the binding
// does not see (a comment, CDATA, a declaration or a processing
// instruction). A start tag without a name is refused here.
Scanner::Item Scanner::ReadMarkup(std::string* text) {
  if (p_ == end_) {
    FailEof();
    return Item::kFault;
  }
  switch (*p_) {
    case '?':
      ++p_;
      return ReadProcInst() ? Item::kNone : Item::kFault;
    case '!':
      break;
    default:
      return ReadStartTag() ? Item::kStart : Item::kFault;
  }
  ++p_;
  if (p_ == end_) {
    FailEof();
    return Item::kFault;
  }
  const char c = *p_++;
  if (c == '-') {
    if (p_ == end_) {
      FailEof();
      return Item::kFault;
    }
    if (*p_++ != '-') {
      Fail(p_, "invalid sequence <!- not part of <!--");
      return Item::kFault;
    }
    return ReadComment() ? Item::kNone : Item::kFault;
  }
  if (c == '[') {
    for (const char want : std::string_view("CDATA[")) {
      if (p_ == end_) {
        FailEof();
        return Item::kFault;
      }
      if (*p_++ != want) {
        Fail(p_, "invalid <![ sequence");
        return Item::kFault;
      }
    }
    return ReadPiece<Mode::kCdata>(0, text) ? Item::kNone : Item::kFault;
  }
  return ReadDirective() ? Item::kNone : Item::kFault;
}

bool Scanner::ReadStartTag() {
  std::string_view name;
  size_t colon = 0;
  switch (ReadName(&name, &colon)) {
    case NameRead::kFault:
      return false;
    case NameRead::kNoName:
      return Fail(p_, "expected element name after <");
    case NameRead::kName:
      break;
  }
  raw_attributes_.clear();
  attribute_text_.clear();
  bool empty = false;
  for (;;) {
    SkipSpace();
    if (p_ == end_) return FailEof();
    const char c = *p_++;
    if (c == '/') {
      if (p_ == end_) return FailEof();
      if (*p_++ != '>') return Fail(p_, "expected /> in element");
      empty = true;
      break;
    }
    if (c == '>') break;
    --p_;
    RawAttribute attr;
    switch (ReadName(&attr.name, &attr.colon)) {
      case NameRead::kFault:
        return false;
      case NameRead::kNoName:
        return Fail(p_, "expected attribute name in element");
      case NameRead::kName:
        break;
    }
    SkipSpace();
    if (p_ == end_) return FailEof();
    if (*p_++ != '=') return Fail(p_, "attribute name without = in element");
    SkipSpace();
    if (p_ == end_) return FailEof();
    const char quote = *p_++;
    if (quote != '"' && quote != '\'') {
      return Fail(p_, "unquoted or missing attribute value in element");
    }
    attr.value_at = attribute_text_.size();
    if (!ReadPiece<Mode::kAttr>(quote, &attribute_text_)) return false;
    attr.value_size = attribute_text_.size() - attr.value_at;
    raw_attributes_.push_back(attr);
  }

  open_.push_back(name);
  need_close_ = empty;
  SplitAt(name, colon, &prefix_, &local_);
  attributes_.resize(raw_attributes_.size());
  for (size_t i = 0; i < raw_attributes_.size(); ++i) {
    const RawAttribute& raw = raw_attributes_[i];
    Attribute& attr = attributes_[i];
    SplitAt(raw.name, raw.colon, &attr.prefix, &attr.local);
    attr.value = std::string_view(attribute_text_).substr(raw.value_at, raw.value_size);
  }
  return true;
}

Scanner::Item Scanner::ReadEndTag() {
  if (const char* after = MatchEndTag(p_)) {
    p_ = after;
    open_.pop_back();
    return Item::kEnd;
  }
  std::string_view name;
  size_t colon = 0;
  switch (ReadName(&name, &colon)) {
    case NameRead::kFault:
      return Item::kFault;
    case NameRead::kNoName:
      Fail(p_, "expected element name after </");
      return Item::kFault;
    case NameRead::kName:
      break;
  }
  std::string_view prefix, local;
  SplitAt(name, colon, &prefix, &local);
  SkipSpace();
  if (p_ == end_) {
    FailEof();
    return Item::kFault;
  }
  if (*p_++ != '>') {
    Fail(p_, "invalid characters between </" + std::string(local) + " and >");
    return Item::kFault;
  }
  if (open_.empty()) {
    Fail(p_, "unexpected end element </" + std::string(local) + ">");
    return Item::kFault;
  }
  const std::string_view open_name = open_.back();
  if (open_name != name) {
    std::string_view open_prefix, open_local;
    SplitAt(open_name, open_name.find(':'), &open_prefix, &open_local);
    if (open_local != local) {
      Fail(p_, "element <" + std::string(open_local) + "> closed by </" + std::string(local) + ">");
      return Item::kFault;
    }
    if (open_prefix != prefix) {
      auto space = [](std::string_view s) {
        return s.empty() ? std::string("\"\"") : std::string(s);
      };
      Fail(p_, "element <" + std::string(open_local) + "> in space " + space(open_prefix) +
                   " closed by </" + std::string(local) + "> in space " + space(prefix));
      return Item::kFault;
    }
  }
  open_.pop_back();
  return Item::kEnd;
}

}  // namespace torvane
