/*
 * Runs the resolution parser over accepted and refused values, with a fake platform that logs
 * notices instead of showing them. An accepted value must give back both parts as written and
 * leave the log empty. A refused one must leave both texts empty and log a single notice with the
 * exact title and body.
 */
#include "source_resolution.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

// The width is parsed first, so "x", where both parts are empty, is reported as a bad width. The
// rows holding "%s" check that text from the value reaches the notice literally and is not taken
// as a format.
TEST(ParseSourceResolutionTest, Cases) {
  const std::string kFormat =
      "Source Resolution has invalid format.\n\nRequired: <width>x<height> (got: ";
  struct Case {
    std::string value;
    const char* width;  // nullptr when refused
    const char* height;
    // The defaults let accepted rows stop after the height.
    std::string title = "", body = "";
  } cases[] = {
      {"3840x2160", "3840", "2160"},
      {"+3840x02160", "+3840", "02160"},
      {"-1x+0720", "-1", "+0720"},
      {"3840X2160", nullptr, nullptr, "Invalid Resolution", kFormat + "3840X2160)"},
      {"1x2x3", nullptr, nullptr, "Invalid Resolution", kFormat + "1x2x3)"},
      {"", nullptr, nullptr, "Invalid Resolution", kFormat + ")"},
      {"x", nullptr, nullptr, "Invalid Width",
       "Could not parse source width: ParseInt: parsing \"\": invalid syntax"},
      {"x2160", nullptr, nullptr, "Invalid Width",
       "Could not parse source width: ParseInt: parsing \"\": invalid syntax"},
      {"3840 x 2160", nullptr, nullptr, "Invalid Width",
       "Could not parse source width: ParseInt: parsing \"3840 \": invalid syntax"},
      {"99999999999999999999x1", nullptr, nullptr, "Invalid Width",
       "Could not parse source width: ParseInt: parsing \"99999999999999999999\": value out of "
       "range"},
      {"3840x", nullptr, nullptr, "Invalid Height",
       "Could not parse source height: ParseInt: parsing \"\": invalid syntax"},
      {"3840x21.5", nullptr, nullptr, "Invalid Height",
       "Could not parse source height: ParseInt: parsing \"21.5\": invalid syntax"},
      {"1x2%s", nullptr, nullptr, "Invalid Height",
       "Could not parse source height: ParseInt: parsing \"2%s\": invalid syntax"},
      {"100%sx2", nullptr, nullptr, "Invalid Width",
       "Could not parse source width: ParseInt: parsing \"100%s\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakePlatform fake;
    // Both start with a stale text, so a refused row also proves that the parser clears them.
    std::string width = "old", height = "old";
    const bool ok = parseSourceResolution(fake, c.value, &width, &height);
    EXPECT_EQ(ok, c.width != nullptr);
    EXPECT_EQ(width, c.width ? c.width : "");
    EXPECT_EQ(height, c.height ? c.height : "");
    if (ok) {
      EXPECT_TRUE(fake.log.empty());
    } else {
      // Comparing the whole log, not searching it, also rules out a second notice or any other
      // logged call.
      EXPECT_EQ(fake.log, (std::vector<std::string>{"notice " + c.title + "|" + c.body}))
          << "a notice, and the run goes on";
    }
  }
}

}  // namespace
