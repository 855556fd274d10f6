/*
 * Compares the writer's output byte for byte with the expected text, once for a document that
 * mixes attributes, escapes, text and nesting, and once for very deep nesting. Neither test passes
 * a callback, so the whole document stays in one string.
 */
#include "palvo4/xml_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace palvo4 {
namespace {

TEST(EncodeXmlWriter, LayoutFollowsWhatWasOpened) {
  std::string out;
  XmlWriter w(&out);
  w.BeginStartTag("root");
  w.Attribute("a", "x&y");
  w.Attribute("n", int64_t{-3});
  w.Attribute("u", uint64_t{0});
  w.FinishStartTag();
  w.StartTag("empty");
  w.EndTag("empty");
  w.BeginStartTag("attrs");
  w.Attribute("e", "");
  w.FinishStartTag();
  // The line feed is written as a character reference, so the line breaks in the result come from
  // the layout alone.
  w.Text("t\n");
  w.EndTag("attrs");
  w.StartTag("outer");
  w.StartTag("inner");
  w.TextElement("leaf", "<v>");
  w.NumberElement("real", 0.25);
  w.EndTag("inner");
  // Text after a child does not pull the end tag onto its line.
  w.Text("tail");
  w.EndTag("outer");
  w.EndTag("root");
  EXPECT_EQ(out,
            "<root a=\"x&amp;y\" n=\"-3\" u=\"0\">\n"
            "  <empty></empty>\n"
            "  <attrs e=\"\">t&#xA;</attrs>\n"
            "  <outer>\n"
            "    <inner>\n"
            "      <leaf>&lt;v&gt;</leaf>\n"
            "      <real>0.25</real>\n"
            "    </inner>tail\n"
            "  </outer>\n"
            "</root>");
  EXPECT_EQ(w.depth(), 0u);
}

TEST(EncodeXmlWriter, DeepIndentation) {
  std::string out;
  XmlWriter w(&out);
  // The innermost start tag is indented by 39 * 2 = 78 blanks, more than NewLine() can append in
  // one go.
  const int kDepth = 40;
  for (int i = 0; i < kDepth; ++i) w.StartTag("e");
  for (int i = 0; i < kDepth; ++i) w.EndTag("e");
  std::string want;
  for (int i = 0; i < kDepth; ++i) want += (i ? "\n" + std::string(2 * i, ' ') : "") + "<e>";
  // The innermost element is empty and closes on its own line.
  want += "</e>";
  for (int i = kDepth - 2; i >= 0; --i) want += "\n" + std::string(2 * i, ' ') + "</e>";
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace palvo4
