// The markup that the binding never sees: comments, declarations and
// processing instructions, read only to find their end, and the XML
// declaration's version and encoding, checked wherever one stands.
#include <cstring>

#include "base/strconv.h"
#include "torvane/scanner.h"

namespace torvane {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of one pseudo-attribute of an XML declaration, or an empty view
// when the declaration does not give it. Reading stops at the first thing
// that is not `name = "value"`.
std::string_view DeclarationValue(std::string_view content, std::string_view want) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < content.size() && IsBlank(content[i])) ++i;
  };
  for (;;) {
    skipBlanks();
    const size_t name_at = i;
    while (i < content.size() && !IsBlank(content[i]) && content[i] != '=') ++i;
    const std::string_view name = content.substr(name_at, i - name_at);
    skipBlanks();
    if (name.empty() || i == content.size() || content[i] != '=') return {};
    ++i;
    skipBlanks();
    if (i == content.size() || (content[i] != '"' && content[i] != '\'')) return {};
    const char quote = content[i++];
    const size_t close = content.find(quote, i);
    if (close == std::string_view::npos) return {};
    if (name == want) return content.substr(i, close - i);
    i = close + 1;
  }
}

}  // namespace

bool Scanner::ReadComment() {
  // The comment ends at the first "--", which must be followed by '>'.
  const char* q = p_;
  for (;;) {
    const void* hit = std::memchr(q, '-', static_cast<size_t>(end_ - q));
    if (hit == nullptr) return FailEof();
    const char* dash = static_cast<const char*>(hit);
    if (end_ - dash < 2) return FailEof();
    if (dash[1] == '-') {
      if (end_ - dash < 3) return FailEof();
      p_ = dash + 3;
      if (dash[2] != '>') return Fail(p_, "invalid sequence \"--\" not allowed in comments");
      return true;
    }
    q = dash + 1;
  }
}

bool Scanner::ReadDirective() {
  // A document type declaration or the like, dropped unread: only its end is
  // found, minding quotes, nested markup and comments inside it.
  char in_quote = 0;
  long depth = 0;
  for (;;) {
    if (p_ == end_) return FailEof();
    char b = *p_++;
    if (in_quote == 0 && b == '>' && depth == 0) return true;
    for (bool again = true; again;) {
      again = false;
      if (in_quote != 0) {
        if (b == in_quote) in_quote = 0;
      } else if (b == '\'' || b == '"') {
        in_quote = b;
      } else if (b == '>') {
        --depth;
      } else if (b == '<') {
        for (const char want : std::string_view("!--")) {
          if (p_ == end_) return FailEof();
          b = *p_++;
          if (b != want) {
            ++depth;
            again = true;
            break;
          }
        }
        if (again) continue;
        char b0 = 0, b1 = 0;
        for (;;) {
          if (p_ == end_) return FailEof();
          const char c = *p_++;
          if (b0 == '-' && b1 == '-' && c == '>') break;
          b0 = b1;
          b1 = c;
        }
      }
    }
  }
}

bool Scanner::ReadProcInst() {
  std::string_view target;
  size_t colon = 0;
  switch (ReadName(&target, &colon)) {
    case NameRead::kFault:
      return false;
    case NameRead::kNoName:
      return Fail(p_, "expected target name after <?");
    case NameRead::kName:
      break;
  }
  const char* content = p_;
  for (;;) {
    const void* hit = std::memchr(p_, '?', static_cast<size_t>(end_ - p_));
    if (hit == nullptr || static_cast<const char*>(hit) + 1 >= end_) {
      p_ = end_;
      return FailEof();
    }
    p_ = static_cast<const char*>(hit) + 1;
    if (*p_ == '>') break;
  }
  ++p_;
  if (target != "xml") return true;
  return CheckDeclaration(std::string_view(content, static_cast<size_t>(p_ - 2 - content)));
}

bool Scanner::CheckDeclaration(std::string_view content) {
  const std::string_view version = DeclarationValue(content, "version");
  if (!version.empty() && version != "1.0") {
    error_ = Error::Failure("xml: unsupported version " + Quote(version) +
                            "; only version 1.0 is supported");
    return false;
  }
  const std::string_view encoding = DeclarationValue(content, "encoding");
  if (!encoding.empty() && !EqualsFoldAscii(encoding, "utf-8")) {
    error_ = Error::Failure("xml: encoding " + Quote(encoding) +
                            " declared but no converter for this character set is available");
    return false;
  }
  return true;
}

}  // namespace torvane
