/*
 * Pins the exact bytes of the import document by comparing whole texts, not by parsing them.
 * Records are built in memory, passed through Encode and matched against literals: a typical
 * record, one with every field set, an empty one, and small variations of a single take. The form
 * that hands out parts is then compared with the form that fills a string, so the two cannot drift
 * apart. Indentation, element order and the rules for leaving things out are all part of the
 * literals, so one change of layout can fail several tests at once.
 */
#include "palvo4/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/expect_ok.h"

namespace palvo4 {
namespace {

// A failure is recorded with EXPECT_FALSE because the ASSERT_ macros need a function that returns
// void. The caller therefore still compares whatever out holds.
std::string Encode(const Data& data) {
  std::string out;
  const Error err = encodeImportXML(data, &out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

// A record shaped the way the conversion fills it.
Data TypicalData() {
  Data d;
  d.Version = "1.0";
  // Holds an ampersand and both kinds of quote, so the escaping of attribute values is covered
  // along with that of element text.
  d.Project.Name = "Film & \"Co\" 'Ltd'";
  d.Project.Producer = "Ann";
  d.Project.DOP = "Bo";
  d.Project.Runtime = "90";
  Task& task = d.Project.Tasks.emplace_back();
  task.Name = "DAILIES";
  task.Type = 1;
  Reel& reel = task.Reels.emplace_back();
  reel.Name = "Day 1";

  Take& full = reel.Takes.emplace_back();
  full.Scene = "12A";
  full.Take = "3";
  full.FilePath = "A001.mov";
  full.SourceFormat = "ProRes";
  full.SourceWidth = "1920";
  full.SourceHeight = "1080";
  full.Filename = "A001_C001.ari";
  // The two bytes are the Cyrillic letter U+0410, which looks like a Latin A. It must come out as
  // itself, so the expected text below holds that letter too and must not be retyped as ASCII.
  full.Camera = "Kamera \xD0\x90";
  full.CameraRoll = "A001";
  full.Shot = "12A-3";
  full.ShotDate = {"2024-05-01", "s"};
  full.Framerate = 24000.0 / 1001;
  // The first text contains LF, CR and tab, which have to become references to keep the element on
  // one line. The second report has nothing but its number and gives a note with no children.
  full.QCReports = {{0, "Focus \"soft\"\nline 2\r\tend > x", "", ""}, {1, "", "", ""}};
  full.Transfer = {"TORVANE 1.2", "Dee"};

  // Growing Takes may move its elements, so full must not be used after this line.
  Take& bare = reel.Takes.emplace_back();
  bare.FilePath = "B.mov";
  // Width and height are text, so "0" is not empty and is written, unlike a numeric field that
  // holds zero.
  bare.SourceWidth = "0";
  bare.SourceHeight = "0";
  // The trailing blank has to survive in the output. The operator stays empty, yet its name
  // element is still expected.
  bare.Transfer.System = "TORVANE ";
  return d;
}

TEST(EncodeImportXML, TypicalDocument) {
  // The raw string starts right after its opening parenthesis and stops right at the closing one,
  // so the document has no XML declaration before the root and no line break after it.
  EXPECT_EQ(Encode(TypicalData()), R"(<palvoimport xmlversion="1.0">
  <project name="Film &amp; &#34;Co&#34; &#39;Ltd&#39;">
    <producer>Ann</producer>
    <dop>Bo</dop>
    <runtime>90</runtime>
    <tasks>
      <task name="DAILIES" type="1">
        <reels>
          <reel name="Day 1">
            <takes>
              <take scene_name="12A" name="3">
                <preview_file>A001.mov</preview_file>
                <source_format>ProRes</source_format>
                <source_width>1920</source_width>
                <source_height>1080</source_height>
                <filename>A001_C001.ari</filename>
                <camera>Kamera А</camera>
                <camroll>A001</camroll>
                <shot>12A-3</shot>
                <shot_date type="s">2024-05-01</shot_date>
                <framerate>23.976023976023978</framerate>
                <notes>
                  <note qc_number="0">
                    <text>Focus &#34;soft&#34;&#xA;line 2&#xD;&#x9;end &gt; x</text>
                  </note>
                  <note qc_number="1"></note>
                </notes>
                <transfer>
                  <system>TORVANE 1.2</system>
                  <operator>
                    <name>Dee</name>
                  </operator>
                </transfer>
              </take>
              <take>
                <preview_file>B.mov</preview_file>
                <source_width>0</source_width>
                <source_height>0</source_height>
                <shot_date></shot_date>
                <notes></notes>
                <transfer>
                  <system>TORVANE </system>
                  <operator>
                    <name></name>
                  </operator>
                </transfer>
              </take>
            </takes>
          </reel>
        </reels>
      </task>
    </tasks>
  </project>
</palvoimport>)");
}

// Every field set, also those the conversion never fills, to fix the order of
// all elements and attributes and the forms of all numbers.
TEST(EncodeImportXML, EveryFieldInOrder) {
  Data d;
  // Neither string appears in the expected text: the root element stays palvoimport whatever
  // XMLName holds.
  d.XMLName = {"urn:x", "other"};
  d.Version = "2";
  d.Token = "tok";
  Project& p = d.Project;
  // The values bind by position, in the order Project declares its fields, and they differ from
  // each other so that two swapped elements would show. The assignment also replaces Tasks, so it
  // has to come before any task is added; the same holds for task and reel below.
  p = {"P", "pt", "pr", "pp", "di", "wr", "dp", "ed", "pm", "sh", "lo", "ma", "da", "ru", {}};
  Task& task = p.Tasks.emplace_back();
  task = {"T", "tt", 7, {}};
  Reel& reel = task.Reels.emplace_back();
  reel = {"R", "rt", {}};
  Take& t = reel.Takes.emplace_back();
  t.Thumbnail = "th";
  t.FilePath = "fp";
  t.Bitrate = 1000;
  t.Size = 2000;
  t.MD5 = "md";
  t.SourceFormat = "sf";
  t.SourceWidth = "sw";
  t.SourceHeight = "sh";
  t.Scene = "sc";
  t.Take = "tk";
  // Only zero counts as empty for the numbers that can be left out; negative ones such as this are
  // written.
  t.Selected = -1;
  t.UniqueID = "id";
  t.Filename = "fn";
  t.Clipname = "cn";
  // The same quotient as the usual frame rate, but rounded to float, so it is expected as
  // 23.976025 and not with the longer digits of a double.
  t.Playrate = static_cast<float>(24000.0 / 1001);
  t.Camera = "ca";
  t.CameraRoll = "cr";
  t.Shot = "so";
  t.ShotDate = {"sd", "s"};
  t.TimecodeStart = "01:00:00:00";
  t.Frames = 48;
  // Seven integer digits mean a decimal exponent of 6, one past the positional range, so this is
  // written as 1.234567e+06.
  t.Framerate = 1234567;
  t.SoundSync = -2;
  t.Rating = 5;
  t.QCReports = {{-4, "nt", "ts", "te"}};
  t.Transfer = {"sy", "op"};
  // These two additions come last because push_back may move the elements that reel, t and task
  // refer to. They show that an empty reel keeps its takes element, and that a task keeps its name
  // and type attributes even when they are empty and 0.
  task.Reels.push_back({"R2", "", {}});
  p.Tasks.push_back({"", "", 0, {}});

  EXPECT_EQ(Encode(d), R"(<palvoimport xmlversion="2">
  <project name="P">
    <thumbnail>pt</thumbnail>
    <production>pr</production>
    <producer>pp</producer>
    <director>di</director>
    <writer>wr</writer>
    <dop>dp</dop>
    <editing>ed</editing>
    <projectmanager>pm</projectmanager>
    <shooting>sh</shooting>
    <locations>lo</locations>
    <materials>ma</materials>
    <dailies>da</dailies>
    <runtime>ru</runtime>
    <tasks>
      <task name="T" type="7">
        <thumbnail>tt</thumbnail>
        <reels>
          <reel name="R">
            <thumbnail>rt</thumbnail>
            <takes>
              <take scene_name="sc" name="tk" selected="-1">
                <thumbnail>th</thumbnail>
                <preview_file>fp</preview_file>
                <preview_bitrate>1000</preview_bitrate>
                <preview_size>2000</preview_size>
                <preview_md5hash>md</preview_md5hash>
                <source_format>sf</source_format>
                <source_width>sw</source_width>
                <source_height>sh</source_height>
                <unique_id>id</unique_id>
                <filename>fn</filename>
                <clipname>cn</clipname>
                <playrate>23.976025</playrate>
                <camera>ca</camera>
                <camroll>cr</camroll>
                <shot>so</shot>
                <shot_date type="s">sd</shot_date>
                <tc_start>01:00:00:00</tc_start>
                <frames>48</frames>
                <framerate>1.234567e+06</framerate>
                <sound_sync>-2</sound_sync>
                <rating>5</rating>
                <notes>
                  <note qc_number="-4">
                    <text>nt</text>
                    <tc_start>ts</tc_start>
                    <tc_end>te</tc_end>
                  </note>
                </notes>
                <transfer>
                  <system>sy</system>
                  <operator>
                    <name>op</name>
                  </operator>
                </transfer>
              </take>
            </takes>
          </reel>
          <reel name="R2">
            <takes></takes>
          </reel>
        </reels>
      </task>
      <task name="" type="0">
        <reels></reels>
      </task>
    </tasks>
  </project>
  <token>tok</token>
</palvoimport>)");
}

// The smallest document there is: the tasks element stays although the list is empty, while the
// token and the project's optional elements disappear.
TEST(EncodeImportXML, EmptyRecord) {
  // Attributes that are never omitted are written with empty values.
  EXPECT_EQ(Encode(Data()),
            "<palvoimport xmlversion=\"\">\n"
            "  <project name=\"\">\n"
            "    <tasks></tasks>\n"
            "  </project>\n"
            "</palvoimport>");
}

// The parts, one after another, are the whole document; each is cut after
// a take once it holds a part's size, never inside one.
TEST(EncodeImportXML, PartsMakeTheWholeDocument) {
  Data data = TypicalData();
  // Two takes would fit in a single part, so the loop appends copies of the full and the bare take
  // in turn until the list spans several parts.
  std::vector<Take>& takes = data.Project.Tasks[0].Reels[0].Takes;
  while (takes.size() < 600) takes.push_back(takes[takes.size() % 2]);
  const std::string whole = Encode(data);
  std::vector<std::string> parts;
  // Builds an owned string from the view; storing the view itself would leave it dangling once the
  // call returns.
  const auto collect = [&parts](std::string_view part) { parts.emplace_back(part); };
  ASSERT_OK(encodeImportXML(data, collect));
  // At least three parts, so that one of them is neither the first nor the last.
  ASSERT_GT(parts.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    // The last part is exempt from both checks: it carries what is left, closing tags included,
    // and may be of any size.
    if (i + 1 < parts.size()) {
      EXPECT_GE(parts[i].size(), kImportPartSize);
      // The line break after the end tag belongs to the next part, so nothing may follow the tag
      // here.
      EXPECT_TRUE(parts[i].ends_with("</take>"));
    }
    joined += parts[i];
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both documents in full.
  EXPECT_TRUE(joined == whole);

  // The lambda appends to this same vector, so the earlier parts have to go first. A document
  // without takes has no place to be cut and must arrive as exactly one part.
  parts.clear();
  ASSERT_OK(encodeImportXML(Data(), collect));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], Encode(Data()));
}

TEST(EncodeImportXML, ReplacesPreviousContent) {
  // Encode starts from an empty string and so could not notice output that is appended to old
  // content.
  std::string out = "stale bytes";
  ASSERT_FALSE(encodeImportXML(Data(), &out));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(out.rfind("<palvoimport ", 0), 0u);
}

// Each depth is two blanks, so a take, at depth 7, is indented by 14.
std::string Line(int depth, const std::string& text) {
  return std::string(2 * depth, ' ') + text + "\n";
}

// One take built from a minimal one with a single change, checked from its
// start tag up to its end tag.
TEST(EncodeImportXML, TakeFields) {
  // These constants are the pieces of an unchanged take. Each case joins them in document order
  // and puts its own line where the changed field belongs: the camera before the shot date, the
  // frame rate between shot date and notes.
  const std::string kNoOperator = Line(8, "<transfer>") + Line(9, "<system>S</system>") +
                                  Line(9, "<operator>") + Line(10, "<name></name>") +
                                  Line(9, "</operator>") + Line(8, "</transfer>");
  const std::string kHead = Line(8, "<preview_file>f.mov</preview_file>");
  const std::string kNoDate = Line(8, "<shot_date></shot_date>");
  const std::string kNoNotes = Line(8, "<notes></notes>");
  const std::string kBad = "\xEF\xBF\xBD";
  const double kNaN = std::numeric_limits<double>::quiet_NaN();

  const struct {
    const char* name;
    std::function<void(Take&)> change;
    std::string want;  // from the take's start tag to the line before its end tag
  } cases[] = {
      {"nothing set: no attributes, empty shot date and notes", [](Take&) {},
       Line(7, "<take>") + kHead + kNoDate + kNoNotes + kNoOperator},
      {"take label without scene", [](Take& t) { t.Take = "3"; },
       Line(7, "<take name=\"3\">") + kHead + kNoDate + kNoNotes + kNoOperator},
      {"scene without take label", [](Take& t) { t.Scene = "1"; },
       Line(7, "<take scene_name=\"1\">") + kHead + kNoDate + kNoNotes + kNoOperator},
      {"frame rate 24", [](Take& t) { t.Framerate = 24; },
       Line(7, "<take>") + kHead + kNoDate + Line(8, "<framerate>24</framerate>") + kNoNotes +
           kNoOperator},
      {"frame rate negative zero", [](Take& t) { t.Framerate = -0.0; },
       Line(7, "<take>") + kHead + kNoDate + kNoNotes + kNoOperator},
      {"frame rate NaN", [=](Take& t) { t.Framerate = kNaN; },
       Line(7, "<take>") + kHead + kNoDate + Line(8, "<framerate>NaN</framerate>") + kNoNotes +
           kNoOperator},
      {"frame rate -Inf", [](Take& t) { t.Framerate = -HUGE_VAL; },
       Line(7, "<take>") + kHead + kNoDate + Line(8, "<framerate>-Inf</framerate>") + kNoNotes +
           kNoOperator},
      {"play rate negative zero", [](Take& t) { t.Playrate = -0.0f; },
       Line(7, "<take>") + kHead + kNoDate + kNoNotes + kNoOperator},
      {"shot date type without date", [](Take& t) { t.ShotDate.Type = "s"; },
       Line(7, "<take>") + kHead + Line(8, "<shot_date type=\"s\"></shot_date>") + kNoNotes +
           kNoOperator},
      {"shot date escaped",
       [](Take& t) {
         // The date comes first in the struct, although the output writes the type first, as an
         // attribute.
         t.ShotDate = {"1 < 2", "a\"b"};
       },
       Line(7, "<take>") + kHead + Line(8, "<shot_date type=\"a&#34;b\">1 &lt; 2</shot_date>") +
           kNoNotes + kNoOperator},
      {"notes: empty text is one line, first number 0",
       [](Take& t) {
         // The length of the list decides how many notes are written, not their content, so the
         // report with number 0 and no text still gets one.
         t.QCReports = {{0, "", "", ""}, {1, "two", "", ""}};
       },
       Line(7, "<take>") + kHead + kNoDate + Line(8, "<notes>") +
           Line(9, "<note qc_number=\"0\"></note>") + Line(9, "<note qc_number=\"1\">") +
           Line(10, "<text>two</text>") + Line(9, "</note>") + Line(8, "</notes>") + kNoOperator},
      {"broken bytes and controls in text",
       [](Take& t) {
         // The literal is split because a hex escape takes in every hex digit that follows, so
         // "\x01B" would be one escape. The control byte and 0xFF are each replaced; C3 A9 is a
         // valid letter and stays.
         t.Camera =
             "A\x01"
             "B\xFF"
             "C\xC3\xA9";
       },
       Line(7, "<take>") + kHead + Line(8, "<camera>A" + kBad + "B" + kBad + "C\xC3\xA9</camera>") +
           kNoDate + kNoNotes + kNoOperator},
      {"empty operator name still written", [](Take& t) { t.Transfer.Operator = ""; },
       Line(7, "<take>") + kHead + kNoDate + kNoNotes + kNoOperator},
      {"negative selected", [](Take& t) { t.Selected = -1; },
       Line(7, "<take selected=\"-1\">") + kHead + kNoDate + kNoNotes + kNoOperator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    // One element is added at each level and none later, so the reference stays valid through the
    // change.
    Take& t = d.Project.Tasks.emplace_back().Reels.emplace_back().Takes.emplace_back();
    t.FilePath = "f.mov";
    t.Transfer.System = "S";
    c.change(t);
    const std::string doc = Encode(d);
    // The line break and the exact indent keep the takes element from matching: it begins with the
    // same letters but stands at 12 blanks.
    const std::string start = "\n" + std::string(14, ' ') + "<take";
    const std::string end = std::string(14, ' ') + "</take>";
    const size_t from = doc.find(start);
    const size_t to = doc.find(end);
    // A missing tag ends the test here, before npos can enter the arithmetic below.
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // Adding 1 skips the line break that start begins with. The slice stops before the end tag's
    // indent, so it consists of whole lines, as Line builds them.
    EXPECT_EQ(doc.substr(from + 1, to - from - 1), c.want);
  }
}

}  // namespace
}  // namespace palvo4
