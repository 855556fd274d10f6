/*
 * Builds export records by hand, runs them through assembleImport against a fake platform, and
 * compares the resulting document and what reached standard output or the notices. Two builders
 * supply the shots and the export, and two overloads of one formatter flatten a project or a take
 * into a single string, so that a case table can state all expected fields at once and a stray
 * write shows up as well. Each test or table case makes its own fake, so no output carries over
 * from one case to the next.
 */
#include "assemble.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"
#include "testing/kept_text.h"

namespace {

using Items = std::vector<torvane::MetadataItem>;

// The filename is what ends up as the take's FilePath. OutputFile is given a different value, so a
// take built from the wrong one of the two would fail the FilePath checks.
TorvaneShot Shot(const std::string& filename, Items metadata = {}) {
  TorvaneShot shot;
  shot.Filename = filename;
  shot.SourceShot.OutputFile = Kept("/render/" + filename);
  shot.SourceShot.Metadata = std::move(metadata);
  return shot;
}

torvane::Data Export(Items metadata = {}) {
  torvane::Data data;
  data.Project = "Film & Co";
  data.Version = "17.4";
  // The slash, the blank and the non-ASCII letter are there to show that the reel name is taken
  // over as written, not in a form cleaned for use as a folder name.
  data.Render.Shot.Timeline = "Day 1/\xC3\x84 take";
  data.Render.Shot.FPS = 24000.0 / 1001;
  data.Metadata = std::move(metadata);
  return data;
}

// The project's metadata fields that are set, as "name=value" pairs.
std::string SetFields(const palvo4::Project& p) {
  // Shooting, Dailies and Thumbnail have no row in the metadata table of assembleImport. They are
  // listed so that a value landing there by mistake is seen. The order here, not that of the
  // metadata items, decides the order of the expected text.
  const std::pair<const char*, const std::string*> fields[] = {
      {"production", &p.Production},
      {"producer", &p.Producer},
      {"director", &p.Director},
      {"writer", &p.Writer},
      {"dop", &p.DOP},
      {"editing", &p.Editing},
      {"projectmanager", &p.ProjectManager},
      {"shooting", &p.Shooting},
      {"locations", &p.Locations},
      {"materials", &p.Materials},
      {"dailies", &p.Dailies},
      {"runtime", &p.Runtime},
      {"thumbnail", &p.Thumbnail},
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // Empty fields are skipped, so a field set to an empty value looks the same as one that was
    // not touched.
    if (!value->empty()) out += std::string(out.empty() ? "" : " ") + name + "=" + *value;
  }
  return out;
}

// The take fields the shot table can set.
std::string SetFields(const palvo4::Take& t) {
  // Unlike the project overload, this prints empty fields too. That makes a date type without a
  // date visible, as "date=/s".
  return "shot=" + t.Shot + " camera=" + t.Camera + " date=" + t.ShotDate.Date + "/" +
         t.ShotDate.Type + " format=" + t.SourceFormat + " filename=" + t.Filename +
         " size=" + t.SourceWidth + "x" + t.SourceHeight;
}

TEST(AssembleTest, DocumentShape) {
  FakePlatform fake;
  torvane::Data data = Export();
  std::vector<TorvaneShot> shots = {Shot("a.mov"), Shot("b.mov")};
  torvane::SourceShot& a = shots[0].SourceShot;
  a.Scene = "12";
  a.Take = "3";
  a.ReelID = "A001";
  // Differs from the render rate in Export() on purpose, so that the Framerate check can tell
  // which of the two was used.
  a.FPS = 50;
  a.Size = {1920, 1080};
  // The empty note in the middle must still become a report: dropping it would give "third" the
  // number 1 instead of 2. Of a note's four values only the last, its text, is carried over.
  a.Notes.Notes = {{"ok", 7, "n1", "first"}, {"", 0, "", ""}, {"", 0, "", "third"}};
  // Sizes are written out as signed decimal text with no range check, so -5 and 0 pass through.
  shots[1].SourceShot.Size = {-5, 0};

  const palvo4::Data out = assembleImport(fake, data, shots);
  EXPECT_EQ(out.Version, "1.0");
  EXPECT_EQ(out.XMLName.Local, "");
  EXPECT_EQ(out.Token, "");
  EXPECT_EQ(out.Project.Name, "Film & Co");
  EXPECT_EQ(SetFields(out.Project), "");
  ASSERT_EQ(out.Project.Tasks.size(), 1u);
  const palvo4::Task& task = out.Project.Tasks[0];
  EXPECT_EQ(task.Name, "DAILIES");
  EXPECT_EQ(task.Type, 1u);
  ASSERT_EQ(task.Reels.size(), 1u);
  EXPECT_EQ(task.Reels[0].Name, "Day 1/\xC3\x84 take");
  const std::vector<palvo4::Take>& takes = task.Reels[0].Takes;
  ASSERT_EQ(takes.size(), 2u);

  const palvo4::Take& t = takes[0];
  EXPECT_EQ(t.Scene, "12");
  EXPECT_EQ(t.Take, "3");
  EXPECT_EQ(t.FilePath, "a.mov");
  EXPECT_EQ(t.Framerate, 24000.0 / 1001) << "the render's rate, not the shot's";
  EXPECT_EQ(t.SourceWidth, "1920");
  EXPECT_EQ(t.SourceHeight, "1080");
  EXPECT_EQ(t.CameraRoll, "A001");
  EXPECT_EQ(t.Transfer.System, "TORVANE 17.4");
  EXPECT_EQ(t.Transfer.Operator, "");
  // The type is set only along with a "shot date" item, and this shot has no metadata.
  EXPECT_EQ(t.ShotDate.Type, "");
  ASSERT_EQ(t.QCReports.size(), 3u);
  const char* texts[] = {"first", "", "third"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The number is the note's position counted from 0, not the 7 that the first note carries.
    EXPECT_EQ(t.QCReports[i].Number, static_cast<int64_t>(i));
    EXPECT_EQ(t.QCReports[i].Text, texts[i]);
    EXPECT_EQ(t.QCReports[i].TimecodeStart, "");
    EXPECT_EQ(t.QCReports[i].TimecodeEnd, "");
  }

  EXPECT_EQ(takes[1].FilePath, "b.mov");
  EXPECT_EQ(takes[1].SourceWidth, "-5");
  EXPECT_EQ(takes[1].SourceHeight, "0");
  EXPECT_TRUE(takes[1].QCReports.empty());
  EXPECT_EQ(fake.out, "");
  EXPECT_TRUE(fake.log.empty());
}

TEST(AssembleTest, EmptyVersionLeavesTheWordAndABlank) {
  FakePlatform fake;
  torvane::Data data = Export();
  data.Version = "";
  const palvo4::Data out = assembleImport(fake, data, {Shot("a.mov")});
  EXPECT_EQ(out.Project.Tasks[0].Reels[0].Takes[0].Transfer.System, "TORVANE ");
}

TEST(AssembleTest, ProjectMetadata) {
  // Unmapped lines are label, key and value joined by single blanks. The key "dop " therefore
  // gives two blanks before "x", and an empty key and value leave two blanks after the label. The
  // key "dit" is consumed as the operator name, so it sets no project field and prints no line.
  struct Case {
    const char* name;
    Items items;
    const char* fields;
    const char* operator_name;
    const char* out;
  } cases[] = {
      {"none", {}, "", "", ""},
      {"every row",
       {{"company", "C"},
        {"producer", "P"},
        {"director", "D"},
        {"writer", "W"},
        {"dop", "O"},
        {"editing", "E"},
        {"project manager", "M"},
        {"locations", "L"},
        {"materials", "T"},
        {"runtime", "R"}},
       "production=C producer=P director=D writer=W dop=O editing=E projectmanager=M "
       "locations=L materials=T runtime=R",
       "",
       ""},
      {"letter case",
       {{"Company", "C"}, {"PROJECT MANAGER", "M"}},
       "production=C projectmanager=M",
       "",
       ""},
      {"later item wins",
       {{"company", "first"}, {"COMPANY", "second"}},
       "production=second",
       "",
       ""},
      {"dit in any case, later wins", {{"DIT", "Ann"}, {"Dit", "Bo"}}, "", "Bo", ""},
      // Capital I with dot above lower-cases to a plain i.
      {"dit with a non-ASCII capital", {{"D\xC4\xB0T", "Cy"}}, "", "Cy", ""},
      {"trailing blank", {{"dop ", "x"}}, "", "", "PROJECT DATA dop  x\n"},
      {"unknown keys keep their case",
       {{"Color Space", "Rec 709"}, {"\xC3\x89QUIPE", "Nord"}},
       "",
       "",
       "PROJECT DATA Color Space Rec 709\nPROJECT DATA \xC3\x89QUIPE Nord\n"},
      // Cyrillic capital es looks like C but lower-cases to Cyrillic es.
      {"look-alike letters do not match",
       {{"\xD0\xA1OMPANY", "x"}},
       "",
       "",
       "PROJECT DATA \xD0\xA1OMPANY x\n"},
      {"empty key and value", {{"", ""}}, "", "", "PROJECT DATA  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    // Two shots, because the operator name found in the project metadata has to reach every take,
    // not just the first.
    const palvo4::Data out = assembleImport(fake, Export(c.items), {Shot("a.mov"), Shot("b.mov")});
    EXPECT_EQ(SetFields(out.Project), c.fields);
    for (const palvo4::Take& t : out.Project.Tasks[0].Reels[0].Takes) {
      EXPECT_EQ(t.Transfer.Operator, c.operator_name);
    }
    EXPECT_EQ(fake.out, c.out);
  }
}

TEST(AssembleTest, ShotMetadata) {
  // Ends in a blank so that a case can append its own "size=" part.
  const std::string kNone = "shot= camera= date=/ format= filename= ";
  // Only keys are lower-cased, so "3840X2160" is refused for its capital X. An accepted size is
  // kept as text: "+0720x0576" retains its sign and zeros. After "1x2", the refused "3x" must
  // leave 1x2 whole, without its 3 slipping into the width.
  struct Case {
    const char* name;
    Items items;
    std::string fields;
    const char* out = "";
    std::vector<std::string> notices = {};
  } cases[] = {
      {"none", {}, kNone + "size=1920x1080"},
      {"every row",
       {{"shot", "S1"},
        {"camera", "A"},
        {"shot date", "2024-05-01"},
        {"source format", "ARRIRAW"},
        {"source filename", "A001C002.ari"},
        {"source resolution", "3840x2160"}},
       "shot=S1 camera=A date=2024-05-01/s format=ARRIRAW filename=A001C002.ari size=3840x2160"},
      {"letter case",
       {{"SHOT", "S1"}, {"Camera", "A"}, {"Source Resolution", "+0720x0576"}},
       "shot=S1 camera=A date=/ format= filename= size=+0720x0576"},
      {"non-ASCII capital",
       {{"Source F\xC4\xB0lename", "f"}},
       "shot= camera= date=/ format= filename=f size=1920x1080"},
      {"empty shot date still sets the type",
       {{"Shot Date", ""}},
       "shot= camera= date=/s format= filename= size=1920x1080"},
      {"later item wins",
       {{"camera", "A"}, {"camera", "B"}},
       "shot= camera=B date=/ format= filename= size=1920x1080"},
      {"refused resolution keeps the size",
       {{"source resolution", "3840X2160"}},
       kNone + "size=1920x1080",
       "",
       {"Invalid Resolution"}},
      {"refused resolution keeps an earlier one",
       {{"source resolution", "1x2"}, {"source resolution", "3x"}},
       kNone + "size=1x2",
       "",
       {"Invalid Height"}},
      {"every refused item has its notice",
       {{"source resolution", "x1"}, {"source resolution", "1 x 2"}},
       kNone + "size=1920x1080",
       "",
       {"Invalid Width", "Invalid Width"}},
      {"unknown keys keep their case",
       {{"Lens", "35 mm"}, {"shot date ", "x"}, {"\xD0\xA1\xD0\x90MERA", "B"}},
       kNone + "size=1920x1080",
       "SHOT DATA Lens 35 mm\nSHOT DATA shot date  x\nSHOT DATA \xD0\xA1\xD0\x90MERA B\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    std::vector<TorvaneShot> shots = {Shot("a.mov", c.items)};
    // The starting size that metadata may replace. A case expecting 1920x1080 thus shows that
    // nothing overwrote it.
    shots[0].SourceShot.Size = {1920, 1080};
    const palvo4::Data out = assembleImport(fake, Export(), shots);
    EXPECT_EQ(SetFields(out.Project.Tasks[0].Reels[0].Takes[0]), c.fields);
    EXPECT_EQ(fake.out, c.out);
    std::vector<std::string> titles;
    // Only titles are compared, in the order shown, which pins one notice for each refused item
    // but not its wording.
    for (const Notice& n : fake.notices) titles.push_back(n.title);
    EXPECT_EQ(titles, c.notices);
  }
}

TEST(AssembleTest, ConsoleLinesProjectFirstThenTakeByTake) {
  FakePlatform fake;
  // Keys that have a place, here "dit" and "camera", sit between unmapped ones to show that they
  // print nothing and do not disturb the order of the rest. The middle shot has no metadata and
  // adds no line.
  const palvo4::Data out =
      assembleImport(fake, Export({{"Look", "warm"}, {"dit", "Ann"}, {"Grade", "v2"}}),
                     {Shot("a.mov", {{"Lens", "35"}, {"camera", "A"}, {"Stop", "T2"}}),
                      Shot("b.mov"), Shot("c.mov", {{"Lens", "50"}})});
  EXPECT_EQ(fake.out,
            "PROJECT DATA Look warm\nPROJECT DATA Grade v2\n"
            "SHOT DATA Lens 35\nSHOT DATA Stop T2\nSHOT DATA Lens 50\n");
  // The shot without metadata still gets its take.
  EXPECT_EQ(out.Project.Tasks[0].Reels[0].Takes.size(), 3u);
}

}  // namespace
