// What only an operator in front of a terminal or console window gets, as
// pure functions the systems' platforms share: the bytes of a progress line
// rewritten in place, a notice cut to fit the screen, and whether a console
// window is held open before it closes with what it showed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One line of progress on a terminal or console, rewritten in place: every
// text starts from the line's start, and what a longer text before left is
// wiped. The caller writes the bytes it is given.
class ProgressLine {
 public:
  // With erase_sequence, the rest of the line is wiped by the erase-in-line
  // control sequence, which every terminal knows, and which also takes a
  // "^C" the terminal echoed after the text; otherwise by blanks, for a
  // console that shows control sequences as text.
  explicit ProgressLine(bool erase_sequence) : erase_sequence_(erase_sequence) {}

  // The bytes that show text (printable ASCII, shorter than a line of the
  // screen) in place of what is shown.
  std::string Show(std::string_view text);
  // The bytes that blank the line and leave the cursor at its start: empty
  // when nothing is shown.
  std::string Blank();
  bool shown() const { return shown_; }

 private:
  bool erase_sequence_;
  bool shown_ = false;
  size_t width_ = 0;  // columns the blanks must cover
};

// What a message box shows of a notice's body.
struct BoxBody {
  std::string text;
  bool cut = false;  // only the start of the body is in text
};

// A body of more than 25 lines or 3,000 characters would give a box taller
// than the screen, its OK button out of reach. Such a body is cut to its
// first 20 lines, as many as fit in 2,000 characters (at least the start of
// the first), and a last line that says how many lines are left out: "… and
// N more lines: the full text is on the console." When the full text is not
// on the console, that line ends after the count. Any other body is shown
// unchanged. A line feed ends a line; characters are Unicode characters.
BoxBody FitBox(std::string_view body, bool full_text_on_console);

// How a console window stands at the end of a run on Windows.
struct ConsoleEnd {
  // GetConsoleProcessList: 1 when the program is alone on its console, which
  // the system made for it (a start from Explorer); the window then closes
  // the moment the program ends.
  unsigned processes_on_console = 0;
  // Standard input reads that console, so Enter can be pressed there.
  bool input_is_console = false;
  // The window station is one a person sees (not a service's, nor a
  // scheduled task's that runs without anyone logged on).
  bool visible_desktop = false;
  // Lines went to standard output on the console, or a notice was cut
  // short in its box and its full text went to the console.
  bool printed_to_console = false;
  bool cut_notice_to_console = false;
};

// True when the window would take with it something the operator has not
// read, and someone can press Enter there: the program alone on its console
// with its input on it, a visible desktop, and lines printed there or a
// notice cut short. Never in a console others share, a pipe or a file.
bool WaitsForEnter(const ConsoleEnd& end);

// The prompt shown before the wait.
inline constexpr char kPressEnterPrompt[] = "Press Enter to close this window.";
