// The syntax layer, seen through decodeExport: what is accepted, the exact
// refusal texts and the line numbers they carry.
#include "torvane/scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strconv.h"
#include "torvane/decode.h"

namespace torvane {
namespace {

// Gives the message that decodeExport refuses doc with, or an empty string when the document is
// accepted. The result is a string of its own, so it outlives err.
std::string Refusal(std::string_view doc) {
  Data data;
  Error err = decodeExport(doc, &data);
  return err ? err.text() : "";
}

struct Case {
  // A literal with a NUL byte inside needs its length spelled out: 9 + 1 + 10 = 20 bytes for
  // `<torvane>`, the NUL and `</torvane>`. Converted without it, the view would end at the NUL.
  std::string_view doc;
  std::string_view want;  // empty: accepted
};

void RunCases(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The cases of a table share one EXPECT line, so the trace is what tells which document went
    // wrong.
    SCOPED_TRACE(Quote(cases[i].doc));
    EXPECT_EQ(Refusal(cases[i].doc), cases[i].want);
  }
}

// The count has to be taken while the argument is still an array, since RunCases receives only a
// pointer.
#define RUN_CASES(cases) RunCases(cases, std::size(cases))

constexpr std::string_view kEof = "XML syntax error on line 1: unexpected EOF";

// What may stand around the root element. Text before it is checked like any other, so a bad byte
// there is refused, while what follows the root's end tag does not matter, not even `&bad;` or a
// declaration of version 1.1. A document without an element gives a bare "EOF" with no line
// number. The root is judged by its local name, so `t:torvane` passes.
TEST(ScannerTest, DocumentFrame) {
  // In the DOCTYPE with a subset, `<!ENTITY` and `<!ELEMENT` each raise ReadDirective's depth and
  // their '>' lowers it again. The '>' in the nested comment is skipped, so only the last one, met
  // at depth 0, ends the declaration.
  const Case cases[] = {
      {"", "EOF"},
      {"<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "EOF"},
      {"  some text, no element ", "EOF"},
      {"<torvane/>", ""},
      {"\xef\xbb\xbf<torvane/>", ""},
      {"stray text &amp; <![CDATA[x]]> <?pi?> <!-- c --><torvane/>", ""},
      {"<!DOCTYPE torvane [<!ENTITY e \"x\"> <!-- > --> <!ELEMENT a (b)>]><torvane/>", ""},
      {"<!DOCTYPE \xff><torvane/>", ""},  // declarations are not examined
      {"<torvane></torvane>garbage <<< &bad; </x> \xff", ""},
      {"<torvane/><?xml version=\"1.1\"?>", ""},
      {"<torvane></torvane >", ""},
      {"<torvane></torvane\r\n>", ""},
      {"</x><torvane/>", "XML syntax error on line 1: unexpected end element </x>"},
      {"<export/>", "expected element type <torvane> but have <export>"},
      {"<t:export xmlns:t=\"urn:t\"/>", "expected element type <torvane> but have <export>"},
      {"<t:torvane xmlns:t=\"urn:t\"/>", ""},
      // The start tag is read whole before the root's name is judged.
      {"<export a=1/>",
       "XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"\xff<torvane/>", "XML syntax error on line 1: invalid UTF-8"},
  };
  RUN_CASES(cases);
}

// The version must be 1.0 and the encoding UTF-8 in any letter case; one that is not given is
// accepted. Only the target `xml` is checked, so `xml-stylesheet` may name latin1. These refusals
// carry no line number because CheckDeclaration sets error_ itself instead of going through Fail.
TEST(ScannerTest, Declaration) {
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvane/>", ""},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes'?><torvane/>", ""},
      {"<?xml encoding=\"Utf-8\"?><torvane/>", ""},
      {"<?xml?><torvane/>", ""},
      {"<?xml-stylesheet encoding=\"latin1\"?><torvane/>", ""},
      {"<?xml version=\"1.1\"?><torvane/>",
       R"(xml: unsupported version "1.1"; only version 1.0 is supported)"},
      {"<?xml version = '2.0' ?><torvane/>",
       R"(xml: unsupported version "2.0"; only version 1.0 is supported)"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><torvane/>",
       R"(xml: encoding "ISO-8859-1" declared but no converter for this character set is available)"},
      {"<?xml encoding=\"utf8\"?><torvane/>",
       R"(xml: encoding "utf8" declared but no converter for this character set is available)"},
      // Wherever it stands, also inside an element that is skipped.
      {"<torvane><x><?xml encoding=\"latin1\"?></x></torvane>",
       R"(xml: encoding "latin1" declared but no converter for this character set is available)"},
      {"<torvane><?xml version=\"1.0\"?></torvane>", ""},
  };
  RUN_CASES(cases);
}

// An entity declared in the DOCTYPE stays unknown, since declarations are dropped unread. When the
// semicolon is missing, the message quotes the reference up to the byte that broke it: `&#12a;`
// gives `&#12`, and `&#X41;` gives `&#` because only a small x starts a hexadecimal number. A
// well-formed reference to a forbidden character, such as `&#0;`, is reported as a character fault
// instead.
TEST(ScannerTest, References) {
  // The long decimal reference is too large for 64 bits, so its case also shows that the value
  // does not wrap round into the valid range.
  const Case cases[] = {
      {"<torvane a=\"&lt;&gt;&amp;&apos;&quot;&#65;&#x41;&#x4a;&#x10FFFF;\">&#9;&#10;</torvane>",
       ""},
      {"<torvane>&nbsp;</torvane>", "XML syntax error on line 1: invalid character entity &nbsp;"},
      {"<!DOCTYPE t [<!ENTITY e \"x\">]><torvane>&e;</torvane>",
       "XML syntax error on line 1: invalid character entity &e;"},
      {"<torvane>&#X41;</torvane>",
       "XML syntax error on line 1: invalid character entity &# (no semicolon)"},
      {"<torvane>&amp </torvane>",
       "XML syntax error on line 1: invalid character entity &amp (no semicolon)"},
      {"<torvane>& </torvane>",
       "XML syntax error on line 1: invalid character entity & (no semicolon)"},
      {"<torvane>&;</torvane>", "XML syntax error on line 1: invalid character entity &;"},
      {"<torvane>&#;</torvane>", "XML syntax error on line 1: invalid character entity &#;"},
      {"<torvane>&#x;</torvane>", "XML syntax error on line 1: invalid character entity &#x;"},
      {"<torvane>&#12a;</torvane>",
       "XML syntax error on line 1: invalid character entity &#12 (no semicolon)"},
      {"<torvane>&#x110000;</torvane>",
       "XML syntax error on line 1: invalid character entity &#x110000;"},
      {"<torvane>&#99999999999999999999999;</torvane>",
       "XML syntax error on line 1: invalid character entity &#99999999999999999999999;"},
      {"<torvane a='&bad;'/>", "XML syntax error on line 1: invalid character entity &bad;"},
      {"<torvane><![CDATA[&bad;]]></torvane>", ""},
      {"<torvane>&#0;</torvane>", "XML syntax error on line 1: illegal character code U+0000"},
      {"<torvane>&#xFFFE;</torvane>", "XML syntax error on line 1: illegal character code U+FFFE"},
      {"<torvane>&#xD800;</torvane>", "XML syntax error on line 1: illegal character code U+D800"},
      {"<torvane a='&#1;'/>", "XML syntax error on line 1: illegal character code U+0001"},
  };
  RUN_CASES(cases);
}

// Two faults are told apart: bytes that are not UTF-8, and well-encoded characters that XML
// forbids. The bytes ED A0 80 would spell the surrogate U+D800 and count as the first, though
// `&#xD800;` is the second. Comments and instructions escape both checks because their readers
// only search for the closing bytes.
TEST(ScannerTest, Characters) {
  const Case cases[] = {
      {"<torvane>caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xac \xf4\x8f\xbf\xbf \x7f "
       "\xc2\x85</torvane>",
       ""},
      {"<torvane>a\x01z</torvane>", "XML syntax error on line 1: illegal character code U+0001"},
      {std::string_view("<torvane>\0</torvane>", 20),
       "XML syntax error on line 1: illegal character code U+0000"},
      {"<torvane>\xff</torvane>", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane>\xc3</torvane>", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane>\xed\xa0\x80</torvane>", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane>\xc0\xaf</torvane>", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane>\xef\xbf\xbe</torvane>",
       "XML syntax error on line 1: illegal character code U+FFFE"},
      {"<torvane>\xf3\xbf\xbf\xbf</torvane>", ""},  // U+FFFFF lies in the ranges
      {"<torvane a=\"\xff\"/>", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane a='\x02'/>", "XML syntax error on line 1: illegal character code U+0002"},
      {"<torvane><![CDATA[\xc3]]></torvane>", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane><![CDATA[\x1f]]></torvane>",
       "XML syntax error on line 1: illegal character code U+001F"},
      // Also inside elements that the binding skips.
      {"<torvane><x><y>\xff</y></x></torvane>", "XML syntax error on line 1: invalid UTF-8"},
      // The insides of comments and processing instructions are not examined.
      {"<torvane><!-- \xff \x01 --><?pi \xff \x01?></torvane>", ""},
      // The first fault of a piece is the one reported.
      {"<torvane>\x01\xff</torvane>", "XML syntax error on line 1: illegal character code U+0001"},
      {"<torvane>\xff\x01</torvane>", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane>&#0;\xff</torvane>", "XML syntax error on line 1: illegal character code U+0000"},
  };
  RUN_CASES(cases);
}

// `]]>` is refused in text but allowed in an attribute value. A CDATA section ends at its first
// `]]>`, so `]]]]>` leaves `]]` as content. Bytes above ASCII are first taken into a name and
// judged once it is complete, which is why the message quotes the whole name. A middle dot (C2 B7)
// may stand inside a name but not start one.
TEST(ScannerTest, Markup) {
  const Case cases[] = {
      {"<torvane><a.b-c_d:e:f/><\xc3\xa9l\xc3\xa9ment/><_x/><:y/></torvane>", ""},
      {"<torvane>]]></torvane>", "XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"<torvane>]] ]>]</torvane>", ""},
      {"<torvane a=\"]]>\"/>", ""},
      {"<torvane><![CDATA[]]]]></torvane>", ""},
      {"<torvane a=\"<\"/>", "XML syntax error on line 1: unescaped < inside quoted string"},
      {"<torvane a='\"' b=\"'\"/>", ""},
      {"<torvane a=1/>",
       "XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"<torvane a/>", "XML syntax error on line 1: attribute name without = in element"},
      {"<torvane a =\n'1'/>", ""},
      {"<torvane a='1' ='2'/>", "XML syntax error on line 1: expected attribute name in element"},
      {"<torvane/ >", "XML syntax error on line 1: expected /> in element"},
      {"< torvane/>", "XML syntax error on line 1: expected element name after <"},
      {"<torvane></ torvane>", "XML syntax error on line 1: expected element name after </"},
      {"<torvane></torvane x>",
       "XML syntax error on line 1: invalid characters between </torvane and >"},
      {"<torvane><a></b></torvane>", "XML syntax error on line 1: element <a> closed by </b>"},
      {"<torvane><p:a></q:a></torvane>",
       "XML syntax error on line 1: element <a> in space p closed by </a> in space q"},
      {"<torvane><p:a></a></torvane>",
       "XML syntax error on line 1: element <a> in space p closed by </a> in space \"\""},
      {"<torvane><p:a></p:a></torvane>", ""},
      {"<torvane><1a/></torvane>", "XML syntax error on line 1: invalid XML name: 1a"},
      {"<torvane><-a/></torvane>", "XML syntax error on line 1: invalid XML name: -a"},
      {"<torvane b.1='x' .c='y'/>", "XML syntax error on line 1: invalid XML name: .c"},
      {"<torvane><a\xff/></torvane>", "XML syntax error on line 1: invalid XML name: a\xff"},
      {"<torvane><\xc2\xb7"
       "a/></torvane>",
       "XML syntax error on line 1: invalid XML name: \xc2\xb7"
       "a"},
      {"<torvane><!- x --></torvane>",
       "XML syntax error on line 1: invalid sequence <!- not part of <!--"},
      {"<torvane><!-- a -- b --></torvane>",
       "XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<torvane><!-- a - b ---></torvane>",
       "XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<torvane><!----></torvane>", ""},
      {"<torvane><![CDATA x]]></torvane>", "XML syntax error on line 1: invalid <![ sequence"},
      {"<torvane><![cdata[x]]></torvane>", "XML syntax error on line 1: invalid <![ sequence"},
      {"<torvane><? x?></torvane>", "XML syntax error on line 1: expected target name after <?"},
      {"<torvane><?x ? > ?"
       "?></torvane>",
       ""},
      {"<torvane><!DOCTYPE x></torvane>", ""},
  };
  RUN_CASES(cases);
}

// End tags are matched against the start tag's name a word at a time: a
// name of any length that differs in its last byte only, or goes on by one
// byte, must still be told apart.
TEST(ScannerTest, EndTagsOfEveryNameLength) {
  // On a little-endian machine MatchEndTag compares names of up to 8 bytes as one word when more
  // than 8 bytes are left, and longer ones byte by byte; 1 to 20 covers both. For n = 3 the shift
  // is 64 - 24 = 40, which keeps just the first three bytes of the difference.
  for (size_t n = 1; n <= 20; ++n) {
    const std::string name = std::string("abcdefghijklmnopqrst").substr(0, n);
    std::string other = name;
    // The names use only a to t, so 'z' here, like the added 'y' below, differs from the byte it
    // is compared with at each length.
    other.back() = 'z';
    struct Case {
      std::string end;
      std::string want;
    } cases[] = {
        {name, ""},
        {name + " \n", ""},
        {other, "XML syntax error on line 1: element <" + name + "> closed by </" + other + ">"},
        {name + "y",
         "XML syntax error on line 1: element <" + name + "> closed by </" + name + "y>"},
    };
    for (const Case& c : cases) {
      // The end tag is met once after text and once after an empty child, whose own end must have
      // been popped for the outer name to be innermost again.
      for (const std::string& content : {std::string("1"), std::string("<e/>")}) {
        const std::string doc = "<torvane><" + name + ">" + content + "</" + c.end + "></torvane>";
        SCOPED_TRACE(doc);
        EXPECT_EQ(Refusal(doc), c.want);
      }
      // The same at the very end of the bytes, where no word can be read.
      const std::string doc = "<" + name + ">1</" + c.end + ">";
      SCOPED_TRACE(doc);
      // The scanner is driven directly because decodeExport would refuse a root of this name. It
      // keeps pointers into doc, which must outlive it. For n = 3, `abc>` leaves 4 bytes, so the
      // byte loop does the comparison.
      Scanner scanner(doc);
      ASSERT_EQ(scanner.Next(nullptr), Scanner::Item::kStart);
      EXPECT_EQ(scanner.Next(nullptr),
                c.want.empty() ? Scanner::Item::kEnd : Scanner::Item::kFault);
      // An accepted end tag must leave no error behind, which the empty want also checks.
      EXPECT_EQ(scanner.TakeError().text(), c.want);
    }
  }
}

// Each document stops inside some construct. With `<!-- x --` the byte after the dashes is absent,
// so the end is reported rather than a misplaced "--". A bad byte before the cut is reported in
// place of the end in text and attribute values, but in CDATA the missing `]]>` comes first.
TEST(ScannerTest, EndOfInput) {
  const Case cases[] = {
      {"<", kEof},
      {"<torv", kEof},
      {"<torvane", kEof},
      {"<torvane>", kEof},
      {"<torvane><a>text", kEof},
      {"<torvane a", kEof},
      {"<torvane a=", kEof},
      {"<torvane a='x", kEof},
      {"<torvane/", kEof},
      {"<torvane>&am", kEof},
      {"<torvane>&#x", kEof},
      {"<torvane></torvane", kEof},
      {"<!", kEof},
      {"<!-", kEof},
      {"<!-- x -", kEof},
      {"<!-- x --", kEof},
      {"<!DOCTYPE x [", kEof},
      {"<?pi x ?", kEof},
      {"<![CDA", kEof},
      {"<torvane><![CDATA[x]]", "XML syntax error on line 1: unexpected EOF in CDATA section"},
      // A bad character in a piece cut short by the end is still reported.
      {"<torvane>\xff", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane a='\xff", "XML syntax error on line 1: invalid UTF-8"},
      {"<torvane><![CDATA[\xff", "XML syntax error on line 1: unexpected EOF in CDATA section"},
  };
  RUN_CASES(cases);
}

// The line is one more than the number of '\n' bytes before the fault, so "\r\n" counts once and a
// lone '\r' not at all.
TEST(ScannerTest, LineNumbers) {
  const Case cases[] = {
      {"\n\n<torvane>\n<a></b>", "XML syntax error on line 4: element <a> closed by </b>"},
      {"<torvane>\r\n\r\n<a></b>", "XML syntax error on line 3: element <a> closed by </b>"},
      {"<torvane>\r\r<a></b>", "XML syntax error on line 1: element <a> closed by </b>"},
      {"<torvane>\n<unknown>\n<deeper>\n</other>\n</unknown></torvane>",
       "XML syntax error on line 4: element <deeper> closed by </other>"},
      {"<torvane>\n", "XML syntax error on line 2: unexpected EOF"},
      {"<torvane>\n<a\n\nb='1'\n/\n>", "XML syntax error on line 6: expected /> in element"},
      {"<torvane>\n</torvane\n\nx>",
       "XML syntax error on line 4: invalid characters between </torvane and >"},
      // A character fault carries the line where its piece ends...
      {"<torvane>\xff\n\n</torvane>", "XML syntax error on line 3: invalid UTF-8"},
      {"<torvane a='\x01\n\n'/>", "XML syntax error on line 3: illegal character code U+0001"},
      {"<torvane><![CDATA[\n\xff\n]]></torvane>", "XML syntax error on line 3: invalid UTF-8"},
      {"<torvane>&#0;\r\n\r\n</torvane>",
       "XML syntax error on line 3: illegal character code U+0000"},
      // ...unless a fault reported where it stands comes later in the piece.
      {"<torvane>\xff\n&bad;\n</torvane>",
       "XML syntax error on line 2: invalid character entity &bad;"},
      {"<torvane>\x01\n]]>\n</torvane>",
       "XML syntax error on line 2: unescaped ]]> not in CDATA section"},
      {"<torvane a='\xff\n<\n'/>", "XML syntax error on line 2: unescaped < inside quoted string"},
      {"<torvane>\xff\n&amp", "XML syntax error on line 2: unexpected EOF"},
      // A reference that lacks its semicolon ends before the byte after it.
      {"<torvane>&amp\n</torvane>",
       "XML syntax error on line 1: invalid character entity &amp (no semicolon)"},
      {"<torvane>&amp;\n&amp\n",
       "XML syntax error on line 2: invalid character entity &amp (no semicolon)"},
      {"<torvane><!-- \n -- \n --></torvane>",
       "XML syntax error on line 2: invalid sequence \"--\" not allowed in comments"},
  };
  RUN_CASES(cases);
}

TEST(ScannerTest, SkipsAnyDepth) {
  // A million levels: each must be held, but none on the call stack.
  constexpr size_t kDepth = 1000000;
  std::string doc = "<torvane><skipped>";
  for (size_t i = 0; i < kDepth; ++i) doc += "<a>";
  // A character outside ASCII, so the innermost text has to be decoded and checked at full depth.
  doc += "\xc3\xa9";
  for (size_t i = 0; i < kDepth; ++i) doc += "</a>";
  // The `<render>` is picked up only if the skipping stops exactly behind `</skipped>`.
  std::string good = doc + "</skipped><render result='ok'/></torvane>";
  Data data;
  Error err = decodeExport(good, &data);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(data.Render.Result, "ok");

  // Every `<a>` is closed by now, so `skipped` is the innermost open element when `</torvane>`
  // arrives.
  std::string bad = doc + "\n</torvane>";
  EXPECT_EQ(Refusal(bad), "XML syntax error on line 2: element <skipped> closed by </torvane>");
}

TEST(ScannerTest, DeliversPieces) {
  // Text and CDATA pieces, decoded, in order; comments and instructions
  // between them dropped; the end of an empty-element tag given separately.
  Scanner scanner(
      "<r:root a='x&#9;\r\ny' b=\"&apos;\" r:c=''>one\r\n<!--c-->two<![CDATA[<&>\r]]><?p?>"
      "<e/></r:root>");
  // Next appends and does not clear, so the pieces met between two tags gather here.
  std::string text;
  ASSERT_EQ(scanner.Next(&text), Scanner::Item::kStart);
  EXPECT_EQ(scanner.prefix(), "r");
  EXPECT_EQ(scanner.local(), "root");
  // The indexing below needs all three attributes, so a wrong count must end the test.
  ASSERT_EQ(scanner.attributes().size(), 3u);
  EXPECT_EQ(scanner.attributes()[0].local, "a");
  // The reference gives the tab and "\r\n" becomes a single line feed, which is kept and not
  // turned into a space.
  EXPECT_EQ(scanner.attributes()[0].value, "x\t\ny");
  EXPECT_EQ(scanner.attributes()[1].value, "'");
  EXPECT_EQ(scanner.attributes()[2].prefix, "r");
  EXPECT_EQ(scanner.attributes()[2].local, "c");
  EXPECT_EQ(scanner.attributes()[2].value, "");
  ASSERT_EQ(scanner.Next(&text), Scanner::Item::kStart);
  // The "\r\n" after `one` and the lone '\r' in the CDATA section each become one '\n', while
  // `<&>` passes through undecoded.
  EXPECT_EQ(text, "one\ntwo<&>\n");
  EXPECT_EQ(scanner.local(), "e");
  // The attributes of `r:root` must be gone: a start tag without any still clears the list.
  EXPECT_TRUE(scanner.attributes().empty());
  // This end comes from need_close_ without reading on; the next one comes from `</r:root>`,
  // matched with its prefix.
  EXPECT_EQ(scanner.Next(&text), Scanner::Item::kEnd);
  EXPECT_EQ(scanner.Next(&text), Scanner::Item::kEnd);
}

}  // namespace
}  // namespace torvane
