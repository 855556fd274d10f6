#include "palvo4/xml_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace palvo4 {
namespace {

TEST(EncodeXmlWriter, LayoutFollowsWhatWasOpened) {
  std::string out;
  XmlWriter w(&out);
  w.beginStartTag("root");
  w.attribute("a", "x&y");
  w.attribute("n", int64_t{-3});
  w.attribute("u", uint64_t{0});
  w.finishStartTag();
  w.startTag("empty");
  w.endTag("empty");
  w.beginStartTag("attrs");
  w.attribute("e", "");
  w.finishStartTag();
  w.text("t\n");
  w.endTag("attrs");
  w.startTag("outer");
  w.startTag("inner");
  w.textElement("leaf", "<v>");
  w.numberElement("real", 0.25);
  w.endTag("inner");
  // Text after a child does not pull the end tag onto its line.
  w.text("tail");
  w.endTag("outer");
  w.endTag("root");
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
  const int kDepth = 40;
  for (int i = 0; i < kDepth; ++i) w.startTag("e");
  for (int i = 0; i < kDepth; ++i) w.endTag("e");
  std::string want;
  for (int i = 0; i < kDepth; ++i) want += (i ? "\n" + std::string(2 * i, ' ') : "") + "<e>";
  want += "</e>";
  for (int i = kDepth - 2; i >= 0; --i) want += "\n" + std::string(2 * i, ' ') + "</e>";
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace palvo4
