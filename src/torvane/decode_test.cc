// The binding: which element and attribute fills which field, and how
// repetition, lists and numbers behave.
#include "torvane/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/strconv.h"

namespace torvane {
namespace {

// Returns the records by value, and returns them even after a refusal: EXPECT_FALSE records a
// failure but lets the test run on. Callers therefore check list sizes with ASSERT before
// indexing, since a refused document leaves the contents unspecified.
Data DecodeOk(std::string_view doc) {
  Data data;
  Error err = decodeExport(doc, &data);
  EXPECT_FALSE(err) << err.text();
  return data;
}

// Gives the text of the refusal, or an empty string when the document is accepted. Comparing the
// result with a non-empty message thus also fails if a bad document is let through.
std::string Refusal(std::string_view doc) {
  Data data;
  Error err = decodeExport(doc, &data);
  return err ? err.text() : "";
}

// A source shot inside the whole frame of an export.
std::string InSourceShot(std::string_view body) {
  return "<torvane><render><shot><source_shots><source_shot>" + std::string(body) +
         "</source_shot></source_shots></shot></render></torvane>";
}

// Returns a reference into data, so data must outlive its use. A temporary Data is fine within one
// full expression, as in OnlySourceShot(DecodeOk(doc)).Length, but the reference must not be kept
// past it. When the list is empty, the static record stands in, so the caller sees a test failure
// and not an out-of-range access.
const SourceShot& OnlySourceShot(const Data& data) {
  static const SourceShot none;
  const auto& shots = data.Render.Shot.SourceShots;
  EXPECT_EQ(shots.size(), 1u);
  return shots.empty() ? none : shots[0];
}

// One document exercises the whole binding. Several names occur at more than one level (name,
// reel_id, fps, gamma, metadata), so this also shows that the parent element decides which field
// is filled.
TEST(DecodeTest, FillsEveryField) {
  const Data d = DecodeOk(R"(<?xml version="1.0" encoding="UTF-8"?>
<torvane datetime="2024-05-01 10:00" version="7.2" project="Film &amp; Co" project_path="/p"
    media_path="/m" render_path="D:\Renders" temp_path="/t" watch_folder="/w">
 <render result="ok">
  <shot uuid="u-1" type="timeline" timeline="Day 1">
   <filespec>%04d.exr</filespec>
   <frame_table><file frame="12">/f/12.exr</file><file>/f/13.exr</file></frame_table>
   <render_info><video_codec>ProRes</video_codec><video_format>MOV</video_format></render_info>
   <name>Main</name><reel_id>R1</reel_id><fps>25</fps>
   <source_shots>
    <source_shot output_file="/out/A001.mov" output_frame="100">
     <file>/src/A001.mov</file><name>A001</name><reel_id>A001R</reel_id>
     <scene>12</scene><take>3</take><length>250</length><fps>23.976</fps>
     <timecode>01:00:00:00</timecode><MOS>yes</MOS>
     <colorgrade>
      <offset><m>0.1</m><r>0.2</r><g>0.3</g><b>0.4</b></offset>
      <pre-gain><m>1</m></pre-gain><lift><r>-0.5</r></lift><gamma><g>2</g></gamma>
      <gain><b>1.5</b></gain><color-a><h>10</h><s>0.5</s><l>0.25</l></color-a>
      <color-b><l>0.75</l></color-b><tone><c>1</c><s>2</s><i>3</i></tone>
      <temperature><k>5600</k><t>-1</t></temperature><aperture><d>2.8</d><c>0.5</c></aperture>
      <input><colorspace>ARRI</colorspace><eotf>LogC</eotf><gamma>2.4</gamma><flip>1</flip><flop>-1</flop></input>
     </colorgrade>
     <view><projection_type>flat</projection_type><stereo_mode>mono</stereo_mode></view>
     <size><width>3840</width><height>2160</height></size>
     <handles><in>8</in><out>12</out></handles>
     <notes mid="n1"><note status="open" frame="17" id="q1">Dust on lens</note></notes>
     <metadata><dataitem><key>Camera</key><value>ALEXA</value></dataitem></metadata>
    </source_shot>
   </source_shots>
  </shot>
 </render>
 <metadata><dataitem><key>Producer</key><value>Ann</value></dataitem></metadata>
</torvane>)");
  EXPECT_EQ(d.XMLName.Local, "torvane");
  EXPECT_EQ(d.XMLName.Space, "");
  EXPECT_EQ(d.DateTime, "2024-05-01 10:00");
  EXPECT_EQ(d.Version, "7.2");
  EXPECT_EQ(d.Project, "Film & Co");
  EXPECT_EQ(d.ProjectPath, "/p");
  EXPECT_EQ(d.MediaPath, "/m");
  // The document is a raw string with a single backslash; this ordinary literal needs two for the
  // same text. Backslashes pass through the reader unchanged.
  EXPECT_EQ(d.RenderPath, "D:\\Renders");
  EXPECT_EQ(d.TempPath, "/t");
  EXPECT_EQ(d.WatchFolder, "/w");
  EXPECT_EQ(d.Render.Result, "ok");
  const Shot& shot = d.Render.Shot;
  EXPECT_EQ(shot.UUID, "u-1");
  EXPECT_EQ(shot.Type, "timeline");
  EXPECT_EQ(shot.Timeline, "Day 1");
  EXPECT_EQ(shot.Filespec, "%04d.exr");
  ASSERT_EQ(shot.FrameTable.size(), 2u);
  EXPECT_EQ(shot.FrameTable[0].Frame, 12);
  EXPECT_EQ(shot.FrameTable[0].Path, "/f/12.exr");
  // The second file element has no frame attribute, so the number keeps its default of 0 and the
  // entry is still listed.
  EXPECT_EQ(shot.FrameTable[1].Frame, 0);
  EXPECT_EQ(shot.RenderInfo.VideoCodec, "ProRes");
  EXPECT_EQ(shot.RenderInfo.VideoFormat, "MOV");
  EXPECT_EQ(shot.Name, "Main");
  EXPECT_EQ(shot.ReelID, "R1");
  EXPECT_EQ(shot.FPS, 25.0);
  ASSERT_EQ(shot.SourceShots.size(), 1u);
  const SourceShot& s = shot.SourceShots[0];
  EXPECT_EQ(s.OutputFile, "/out/A001.mov");
  // The output frame is kept as text, unlike the frame of a file or a note, which is parsed as an
  // integer. Scene and take are text too, although their values look numeric here.
  EXPECT_EQ(s.OutputFrame, "100");
  EXPECT_EQ(s.File, "/src/A001.mov");
  EXPECT_EQ(s.Name, "A001");
  EXPECT_EQ(s.ReelID, "A001R");
  EXPECT_EQ(s.Scene, "12");
  EXPECT_EQ(s.Take, "3");
  EXPECT_EQ(s.Length, 250);
  // Exact comparison of doubles is intended: the decoded number must be the same double as the
  // compiler makes from the literal, so no tolerance is given.
  EXPECT_EQ(s.FPS, 23.976);
  EXPECT_EQ(s.Timecode, "01:00:00:00");
  EXPECT_EQ(s.MOS, "yes");
  const Colorgrade& g = s.Colorgrade;
  EXPECT_EQ(g.Offset.M, 0.1);
  EXPECT_EQ(g.Offset.R, 0.2);
  EXPECT_EQ(g.Offset.G, 0.3);
  EXPECT_EQ(g.Offset.B, 0.4);
  EXPECT_EQ(g.PreGain.M, 1);
  EXPECT_EQ(g.Lift.R, -0.5);
  EXPECT_EQ(g.Gamma.G, 2);
  EXPECT_EQ(g.Gain.B, 1.5);
  EXPECT_EQ(g.ColorA.H, 10);
  EXPECT_EQ(g.ColorA.S, 0.5);
  EXPECT_EQ(g.ColorA.L, 0.25);
  EXPECT_EQ(g.ColorB.L, 0.75);
  EXPECT_EQ(g.Tone.C, 1);
  EXPECT_EQ(g.Tone.S, 2);
  EXPECT_EQ(g.Tone.I, 3);
  EXPECT_EQ(g.Temperature.K, 5600);
  EXPECT_EQ(g.Temperature.T, -1);
  EXPECT_EQ(g.Aperture.D, 2.8);
  EXPECT_EQ(g.Aperture.C, 0.5);
  EXPECT_EQ(g.Input.Colorspace, "ARRI");
  EXPECT_EQ(g.Input.EOTF, "LogC");
  // This is the gamma inside input, a single number. The gamma directly under colorgrade is a
  // record of channels, checked above through its G value of 2.
  EXPECT_EQ(g.Input.Gamma, 2.4);
  EXPECT_EQ(g.Input.Flip, 1);
  EXPECT_EQ(g.Input.Flop, -1);
  EXPECT_EQ(s.View.ProjectionType, "flat");
  EXPECT_EQ(s.View.StereoMode, "mono");
  EXPECT_EQ(s.Size.Width, 3840);
  EXPECT_EQ(s.Size.Height, 2160);
  EXPECT_EQ(s.Handles.In, 8);
  EXPECT_EQ(s.Handles.Out, 12);
  EXPECT_EQ(s.Notes.Mid, "n1");
  ASSERT_EQ(s.Notes.Notes.size(), 1u);
  EXPECT_EQ(s.Notes.Notes[0].Status, "open");
  EXPECT_EQ(s.Notes.Notes[0].Frame, 17);
  EXPECT_EQ(s.Notes.Notes[0].ID, "q1");
  EXPECT_EQ(s.Notes.Notes[0].Text, "Dust on lens");
  ASSERT_EQ(s.Metadata.size(), 1u);
  EXPECT_EQ(s.Metadata[0].Key, "Camera");
  EXPECT_EQ(s.Metadata[0].Value, "ALEXA");
  ASSERT_EQ(d.Metadata.size(), 1u);
  // The metadata of the root and that of a source shot share element names but land in separate
  // lists, one item in each here.
  EXPECT_EQ(d.Metadata[0].Key, "Producer");
  EXPECT_EQ(d.Metadata[0].Value, "Ann");
}

// The reader tells now and then how far it has come, always further, and
// what it tells changes nothing in the records.
TEST(DecodeTest, TellsHowFarItHasRead) {
  // The progress calls come only now and then, so the document must be large: 40000 shots make
  // about 3 MB. The escaped ampersand in each name means the stored text differs from the bytes in
  // the document.
  std::string doc = "<torvane><render><shot><source_shots>";
  for (int i = 0; i < 40000; ++i) {
    doc += "<source_shot output_file=\"r/" + std::to_string(i) + ".mov\"><name>N&amp;" +
           std::to_string(i) + "</name></source_shot>";
  }
  doc += "</source_shots></shot></render></torvane>";
  std::vector<size_t> told;
  Data data;
  // Returning true lets the reading go on. The lambda only collects the offsets, which are checked
  // after decoding has ended.
  ASSERT_FALSE(decodeExport(doc, &data, [&told](size_t at) {
    told.push_back(at);
    return true;
  }));
  // Two reports are the least that give the ordering check below a pair to compare.
  ASSERT_GE(told.size(), 2u);
  for (size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE(i);
    // An offset equal to the document size is allowed, since it means that everything has been
    // read.
    EXPECT_LE(told[i], doc.size());
    if (i > 0) {
      // Strictly greater: reporting the same offset twice would fail as well as going back.
      EXPECT_GT(told[i], told[i - 1]);
    }
  }
  // The same document is read without a callback as the reference for the comparison of the last
  // shot.
  const Data plain = DecodeOk(doc);
  ASSERT_EQ(data.Render.Shot.SourceShots.size(), 40000u);
  EXPECT_EQ(data.Render.Shot.SourceShots.back().Name, "N&39999");
  EXPECT_EQ(data.Render.Shot.SourceShots.back().OutputFile,
            plain.Render.Shot.SourceShots.back().OutputFile);
}

// Told to stop, the reader ends where it is, as an interrupted reading.
TEST(DecodeTest, StopsWhenToldTo) {
  // About 4 MB of shots, so that the reader has plenty left to read when it is first told to stop.
  std::string doc = "<torvane><render><shot><source_shots>";
  for (int i = 0; i < 100000; ++i) {
    doc += "<source_shot output_file=\"r/" + std::to_string(i) + ".mov\"/>";
  }
  doc += "</source_shots></shot></render></torvane>";
  Data data;
  size_t told = 0;
  // Refuses at the first call. If the reader went on and called again, told would be overwritten
  // with a later offset, which the upper bound below could then catch.
  const Error err = decodeExport(doc, &data, [&told](size_t at) {
    told = at;
    return false;
  });
  // An interruption is told apart from a refused document by this flag, not just by its text.
  EXPECT_TRUE(err.interrupted()) << err.text();
  EXPECT_EQ(err.text(), "Interrupted.");
  EXPECT_GT(told, 0u);
  // Half of the document is about 2 MB, so this proves an early stop without fixing the interval
  // between calls.
  EXPECT_LT(told, doc.size() / 2);
}

TEST(DecodeTest, RootName) {
  // With a declared prefix, Space holds the namespace URI and not the prefix. The root is matched
  // by its local name, so its attributes are filled as usual.
  Data d = DecodeOk("<tv:torvane xmlns:tv=\"urn:torvane\" project=\"P\"/>");
  EXPECT_EQ(d.XMLName.Space, "urn:torvane");
  EXPECT_EQ(d.XMLName.Local, "torvane");
  EXPECT_EQ(d.Project, "P");
  d = DecodeOk("<torvane xmlns=\"urn:default\"/>");
  EXPECT_EQ(d.XMLName.Space, "urn:default");
  // An undeclared prefix is not refused: the prefix itself is stored as the namespace.
  d = DecodeOk("<tv:torvane/>");
  EXPECT_EQ(d.XMLName.Space, "tv");
  // An empty-element root gives an empty record.
  d = DecodeOk("<torvane/>");
  EXPECT_EQ(d.Project, "");
  EXPECT_TRUE(d.Render.Shot.SourceShots.empty());
}

// Text is kept exactly, outer spaces included, except that \r\n and a lone \r become \n. Pieces
// split by comments, CDATA or child elements are joined, while the text of the children is
// dropped: a<skipped>hidden</skipped>b gives ab. When the element repeats, the last one wins, even
// if it is empty.
TEST(DecodeTest, TextValues) {
  struct Case {
    std::string_view body;
    // An empty expectation covers two outcomes: the element was present but empty, or nothing
    // matched because of its case or its parent. Neither is a refusal.
    std::string_view scene;
  } cases[] = {
      {"<scene> 1A</scene>", " 1A"},
      {"<scene>\n 1A \t\n</scene>", "\n 1A \t\n"},
      {"<scene>a<!-- c -->b<![CDATA[<c>]]>&lt;d&#x41;</scene>", "ab<c><dA"},
      {"<scene>a<skipped>hidden<deeper>x</deeper></skipped>b</scene>", "ab"},
      {"<scene>line1\r\nline2\rline3</scene>", "line1\nline2\nline3"},
      {"<scene><![CDATA[x\r\ny]]></scene>", "x\ny"},
      {"<scene ignored=\"1\">s</scene>", "s"},
      {"<scene/>", ""},
      {"<scene>first</scene><scene>second</scene>", "second"},
      {"<scene>first</scene><scene/>", ""},
      {"<Scene>wrong case</Scene>", ""},
      {"<x:scene xmlns:x='urn:x'>prefixed</x:scene>", "prefixed"},
      {"<colorgrade><scene>not a child of the shot</scene></colorgrade>", ""},
      {"<ShotData><scene>inside a wrapper</scene></ShotData>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(OnlySourceShot(DecodeOk(InSourceShot(c.body))).Scene, c.scene);
  }
}

TEST(DecodeTest, MosMatchesInCapitalsOnly) {
  // The document string is a temporary that is gone after this statement, while d is read
  // afterwards, so the records have to own their text. Names that differ in case count as unknown
  // elements and are skipped without an error.
  const Data d = DecodeOk(InSourceShot("<mos>a</mos><Mos>b</Mos>"));
  const SourceShot& s = OnlySourceShot(d);
  EXPECT_EQ(s.MOS, "");
  EXPECT_EQ(OnlySourceShot(DecodeOk(InSourceShot("<MOS>c</MOS>"))).MOS, "c");
}

// A repeated attribute is accepted and its last value stays, and unknown attributes are ignored.
TEST(DecodeTest, Attributes) {
  Data d = DecodeOk(
      "<torvane project='first' project=\"second\" unknown='x' "
      "render_path='a\tb\nc\r\nd&#13;e'/>");
  EXPECT_EQ(d.Project, "second");
  // Tabs and newlines written literally in the value survive and are not turned into spaces. The
  // literal \r\n becomes \n, but the character reference &#13; yields a real \r, because line ends
  // are normalised before references are resolved.
  EXPECT_EQ(d.RenderPath, "a\tb\nc\nd\re");
  d = DecodeOk("<torvane p:project='prefixed' xmlns:p='urn:p'/>");
  // Attributes too are matched by local name, and the prefix may be declared later in the same
  // tag.
  EXPECT_EQ(d.Project, "prefixed");
}

// An empty element counts as 0, but one holding only spaces is refused: after trimming nothing is
// left to parse. Trimming covers Unicode spaces such as U+00A0 and U+3000, yet not the zero-width
// U+200B, which stays and appears escaped in the message. The largest accepted value is
// 9223372036854775807; one more is out of range.
TEST(DecodeTest, Integers) {
  struct Case {
    // The whole body of the source shot, not only a length element; some rows put other number
    // fields or broken markup here.
    std::string_view length;
    int64_t want;
    // Empty means that the document must be accepted and want is compared. Otherwise this is the
    // full error text and want is not used.
    std::string_view refusal;
  } cases[] = {
      {"<length/>", 0, ""},
      {"<length></length>", 0, ""},
      {"<length>42</length>", 42, ""},
      {"<length>\n  42 \t</length>", 42, ""},
      {"<length>\xc2\xa0+42\xe3\x80\x80</length>", 42, ""},  // no-break and ideographic spaces
      {"<length>-9223372036854775808</length>", std::numeric_limits<int64_t>::min(), ""},
      {"<length>4<!-- -->2</length>", 42, ""},
      {"<length> </length>", 0, R"(ParseInt: parsing "": invalid syntax)"},
      {"<length>\xc2\xa0</length>", 0, R"(ParseInt: parsing "": invalid syntax)"},
      {"<length>4 2</length>", 0, R"(ParseInt: parsing "4 2": invalid syntax)"},
      {"<length>1.5</length>", 0, R"(ParseInt: parsing "1.5": invalid syntax)"},
      {"<length>\xe2\x80\x8b"
       "1</length>",
       0, R"(ParseInt: parsing "\u200b1": invalid syntax)"},
      {"<length>9223372036854775808</length>", 0,
       R"(ParseInt: parsing "9223372036854775808": value out of range)"},
      {"<length>x</length><length>1</length>", 0, R"(ParseInt: parsing "x": invalid syntax)"},
      // Unused fields are held to the same rules.
      {"<handles><in>1.5</in></handles>", 0, R"(ParseInt: parsing "1.5": invalid syntax)"},
      {"<colorgrade><input><flop>no</flop></input></colorgrade>", 0,
       R"(ParseInt: parsing "no": invalid syntax)"},
      {"<notes><note frame='x'/></notes>", 0, R"(ParseInt: parsing "x": invalid syntax)"},
      {"<notes><note frame=' 7 ' frame='x'/></notes>", 0,
       R"(ParseInt: parsing "x": invalid syntax)"},
      {"<notes><note frame='x' frame='7'/></notes>", 0, R"(ParseInt: parsing "x": invalid syntax)"},
      // A refused number ends the reading where the element ends.
      {"<length>x</length><bad", 0, R"(ParseInt: parsing "x": invalid syntax)"},
      {"<length>x<a></b></length>", 0, "XML syntax error on line 1: element <a> closed by </b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string doc = InSourceShot(c.length);
    if (c.refusal.empty()) {
      EXPECT_EQ(OnlySourceShot(DecodeOk(doc)).Length, c.want);
    } else {
      // The order of errors matters. In the row ending in <bad, the number is refused before the
      // broken tag is reached; in the row with <a></b>, the syntax error comes first because
      // length has not ended yet. Repeats do not hide a bad number: each value is parsed when met,
      // so a later valid one does not help.
      EXPECT_EQ(Refusal(doc), c.refusal);
    }
  }
  // Number attributes follow the same rules as elements: an empty value gives 0, and spaces and
  // newlines around the 9 are trimmed.
  const Data d = DecodeOk(
      "<torvane><render><shot><frame_table><file frame=''/><file frame=' 9\n'/></frame_table>"
      "</shot></render></torvane>");
  ASSERT_EQ(d.Render.Shot.FrameTable.size(), 2u);
  EXPECT_EQ(d.Render.Shot.FrameTable[0].Frame, 0);
  EXPECT_EQ(d.Render.Shot.FrameTable[1].Frame, 9);
}

// Too small and too large are treated differently: 1e-400 quietly becomes 0, while 1e999 is
// refused as out of range. Infinity may be spelled out, but hexadecimal notation and a decimal
// comma are invalid. Quotes inside a refused value are escaped in the message.
TEST(DecodeTest, Reals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view fps;
    // Infinities compare equal to themselves, so they fit in this table.
    double want;
    std::string_view refusal;
  } cases[] = {
      {"<fps/>", 0, ""},
      {"<fps>23.976</fps>", 23.976, ""},
      {"<fps> 25 </fps>", 25, ""},
      {"<fps>2.5e1</fps>", 25, ""},
      {"<fps>-Inf</fps>", -inf, ""},
      {"<fps>infinity</fps>", inf, ""},
      {"<fps>1e-400</fps>", 0, ""},
      {"<fps>23,976</fps>", 0, R"(ParseFloat: parsing "23,976": invalid syntax)"},
      {"<fps>\t</fps>", 0, R"(ParseFloat: parsing "": invalid syntax)"},
      {"<fps>0x1p4</fps>", 0, R"(ParseFloat: parsing "0x1p4": invalid syntax)"},
      {"<fps>1e999</fps>", 0, R"(ParseFloat: parsing "1e999": value out of range)"},
      {"<colorgrade><offset><m>1,5</m></offset></colorgrade>", 0,
       R"(ParseFloat: parsing "1,5": invalid syntax)"},
      {"<colorgrade><aperture><d>\"2\"</d></aperture></colorgrade>", 0,
       R"(ParseFloat: parsing "\"2\"": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    const std::string doc = InSourceShot(c.fps);
    if (c.refusal.empty()) {
      EXPECT_EQ(OnlySourceShot(DecodeOk(doc)).FPS, c.want);
    } else {
      EXPECT_EQ(Refusal(doc), c.refusal);
    }
  }
  // NaN is unequal even to itself, so it cannot be a row in the table and needs its own check.
  EXPECT_TRUE(std::isnan(OnlySourceShot(DecodeOk(InSourceShot("<fps>NaN</fps>"))).FPS));
}

// List items count only directly inside their wrapper. The stray dataitem, source_shot and note
// elements outside it, and the dataitem nested in other, are skipped. Repeated wrappers append to
// the same list and do not start it afresh.
TEST(DecodeTest, Lists) {
  const Data d = DecodeOk(R"(<torvane>
  <dataitem><key>outside</key></dataitem>
  <metadata>text<dataitem><key>k1</key><value>v1</value></dataitem><other><dataitem/></other></metadata>
  <render><shot timeline="one">
    <source_shot output_file="outside the wrapper"/>
    <source_shots><source_shot output_file="a"/><source_shot output_file="b">
      <note>outside notes</note>
      <notes mid="m1"><note>n1</note><other/><note status="s">n2</note></notes>
      <notes><note>n3</note></notes>
      <metadata><dataitem><key>k2</key></dataitem></metadata>
      <metadata><dataitem><value>v3</value></dataitem></metadata>
    </source_shot></source_shots>
    <fps>24</fps>
    <source_shots><source_shot output_file="c"/></source_shots>
  </shot></render>
  <render result="again"><shot timeline="two"><source_shots><source_shot output_file="d"/></source_shots></shot></render>
  <metadata><dataitem><key>k4</key></dataitem></metadata>
</torvane>)");
  ASSERT_EQ(d.Metadata.size(), 2u);
  EXPECT_EQ(d.Metadata[0].Key, "k1");
  EXPECT_EQ(d.Metadata[0].Value, "v1");
  EXPECT_EQ(d.Metadata[1].Key, "k4");
  const Shot& shot = d.Render.Shot;
  // The second render is read into the same records as the first: timeline is overwritten with
  // two, but the frame rate of 24 stays because the second shot gives none.
  EXPECT_EQ(shot.Timeline, "two");
  EXPECT_EQ(shot.FPS, 24);
  EXPECT_EQ(d.Render.Result, "again");
  // Two shots come from the first wrapper, one from the second and one from the second render, in
  // document order.
  ASSERT_EQ(shot.SourceShots.size(), 4u);
  const char* files[] = {"a", "b", "c", "d"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(shot.SourceShots[i].OutputFile, files[i]);
  const SourceShot& b = shot.SourceShots[1];
  // The second notes element has no mid attribute, so the earlier value is kept.
  EXPECT_EQ(b.Notes.Mid, "m1");
  ASSERT_EQ(b.Notes.Notes.size(), 3u);
  EXPECT_EQ(b.Notes.Notes[0].Text, "n1");
  EXPECT_EQ(b.Notes.Notes[1].Text, "n2");
  EXPECT_EQ(b.Notes.Notes[1].Status, "s");
  EXPECT_EQ(b.Notes.Notes[2].Text, "n3");
  // Each dataitem is its own entry. The one with only a key and the one with only a value are not
  // combined into a pair.
  ASSERT_EQ(b.Metadata.size(), 2u);
  EXPECT_EQ(b.Metadata[0].Key, "k2");
  EXPECT_EQ(b.Metadata[1].Value, "v3");

  EXPECT_TRUE(
      DecodeOk("<torvane><render><shot/></render></torvane>").Render.Shot.SourceShots.empty());
}

// A repeated record element updates the one already there: the second size sets the width to 3840
// and leaves the height of 1080 untouched, while lists inside such a record grow.
TEST(DecodeTest, RecordsMerge) {
  const Data d = DecodeOk(InSourceShot(
      "<size><width>1920</width><height>1080</height></size><size><width>3840</width></size>"
      "<notes mid='a'><note>x</note></notes><notes><note>y</note></notes>"));
  const SourceShot& s = OnlySourceShot(d);
  EXPECT_EQ(s.Size.Width, 3840);
  EXPECT_EQ(s.Size.Height, 1080);
  EXPECT_EQ(s.Notes.Mid, "a");
  EXPECT_EQ(s.Notes.Notes.size(), 2u);
}

TEST(DecodeTest, CharacterDataFields) {
  const Data d = DecodeOk(InSourceShot(
      "<notes><note> first\r\nsecond <b>bold</b>&amp; <![CDATA[raw]]></note><note/></notes>"));
  const SourceShot& s = OnlySourceShot(d);
  ASSERT_EQ(s.Notes.Notes.size(), 2u);
  // Traced: the text up to the child gives " first\nsecond ", the bold element adds nothing, the
  // entity and the space give "& ", and the CDATA section adds "raw".
  EXPECT_EQ(s.Notes.Notes[0].Text, " first\nsecond & raw");
  // An empty note still makes an entry, so the list length matches the number of note elements.
  EXPECT_EQ(s.Notes.Notes[1].Text, "");
}

// UTF-8 sequences of two, three and four bytes must come through byte for byte.
TEST(DecodeTest, NonAsciiText) {
  const Data d = DecodeOk(InSourceShot(
      "<scene>Szene \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac</scene>"));
  const SourceShot& s = OnlySourceShot(d);
  EXPECT_EQ(s.Scene, "Szene \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac");
}

}  // namespace
}  // namespace torvane
