/*
 * Builds the bytes and decisions for text shown to an operator, and leaves the writing and the
 * system queries to the caller. A ProgressLine remembers the width and whether text is shown from
 * call to call, so its results must be written in the order they were made. FitBox first measures
 * the whole body, then copies line by line until a limit stops it, and closes with a note on what
 * is missing.
 */
#include "platform/screen.h"

#include <algorithm>
#include <cstdint>

#include "base/strconv.h"

namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6";
constexpr char kEraseToLineEnd[] = "\x1B[K";

// A box of more lines or characters than these does not fit a small screen.
constexpr size_t kBoxMaxLines = 25;
constexpr size_t kBoxMaxChars = 3000;
// What a cut body keeps: room left for the title, the icon and the button.
constexpr size_t kCutLines = 20;
constexpr size_t kCutChars = 2000;

// UTF-8 continuation bytes have the form 10xxxxxx, so "é" (C3 A9) counts once, at C3.
bool StartsCharacter(char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }

size_t Characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), StartsCharacter));
}

// The bytes of text's first n characters.
std::string_view FirstCharacters(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cut falls just before character n + 1 starts, so no character is split.
    if (StartsCharacter(text[i]) && seen++ == n) return text.substr(0, i);
  }
  return text;
}

size_t Lines(std::string_view text) {
  const size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a feed counts too: "a\nb" and "a\nb\n" both give 2, an empty text 0.
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

std::string ProgressLine::Show(std::string_view text) {
  std::string bytes = "\r";
  bytes.append(text);
  if (erase_sequence_) {
    bytes += kEraseToLineEnd;
  } else if (width_ > text.size()) {
    bytes.append(width_ - text.size(), ' ');
  }
  // The widest text since the last blanking by spaces counts, not the latest one.
  width_ = std::max(width_, text.size());
  shown_ = true;
  return bytes;
}

std::string ProgressLine::Blank() {
  if (!shown_) return std::string();
  shown_ = false;
  if (erase_sequence_) return std::string("\r") + kEraseToLineEnd;
  std::string bytes = "\r";
  bytes.append(width_, ' ');
  bytes += '\r';
  width_ = 0;
  return bytes;
}

BoxBody FitBox(std::string_view body, bool full_text_on_console) {
  const size_t lines = Lines(body);
  if (lines <= kBoxMaxLines && Characters(body) <= kBoxMaxChars) {
    return BoxBody{std::string(body), false};
  }
  BoxBody box{std::string(), true};
  size_t kept = 0;
  size_t chars = 0;
  std::string_view rest = body;
  while (kept < kCutLines && !rest.empty()) {
    const size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    // The 1 is the line feed: 13 lines of 149 characters take 1,950, and a 14th would make 2,100.
    const size_t line_chars = Characters(line) + 1;
    if (chars + line_chars > kCutChars) {
      // Not even the first line fits: its start, marked as cut.
      if (kept == 0) {
        // 1,999 characters and the ellipsis make 2,000. The line counts as kept, so it is not
        // reported as left out.
        box.text.append(FirstCharacters(line, kCutChars - 1)).append(kEllipsis) += '\n';
        ++kept;
      }
      break;
    }
    box.text.append(line) += '\n';
    chars += line_chars;
    ++kept;
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
  }
  const size_t left_out = lines - kept;
  if (left_out == 0) {
    // Only the end of a line is missing.
    if (full_text_on_console) {
      box.text.append(kEllipsis).append(" the full text is on the console.");
    } else {
      // Nothing follows the ellipsis here, so its line feed goes.
      box.text.pop_back();
    }
    return box;
  }
  box.text.append(kEllipsis).append(" and ");
  AppendUintGrouped(&box.text, left_out);
  box.text.append(left_out == 1 ? " more line" : " more lines");
  box.text.append(full_text_on_console ? ": the full text is on the console." : ".");
  return box;
}

bool WaitsForEnter(const ConsoleEnd& end) {
  return end.processes_on_console == 1 && end.input_is_console && end.visible_desktop &&
         (end.printed_to_console || end.cut_notice_to_console);
}
