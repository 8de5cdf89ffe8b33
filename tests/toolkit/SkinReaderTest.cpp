// The skin reader on bad input: the window is built as far as it goes, each
// problem gets one log line, and a zip bomb is refused by its size.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/toolkit/ToolkitFixture.h"
#include "ui/toolkit/CButtonUI.h"
#include "ui/toolkit/CDialogBuilder.h"
#include "ui/toolkit/CImageStore.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CSkinArchive.h"

namespace qel::ui {
namespace {

using test::LogCapture;
using test::MakeZip;
using test::UiLoop;

// Encodes a blank picture of the given size in memory. Cairo may deliver the PNG in several
// pieces, so the callback appends each one. It captures nothing, since it has to convert to a C
// function pointer, and receives the string through the closure argument instead.
std::string Png(int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// The logged text is a fragment to find in the line, not the whole line. It is not looked at when
// the archive opens.
struct ArchiveCase {
  const char* name;
  std::string bytes;
  bool opens;
  const char* logged;
};

TEST(SkinReaderTest, ArchivesThatAreNotUsableAreRefusedWithOneLine) {
  // A zip keeps its central directory at the end, so the half used by the "cut short" case has
  // lost the index that a reader starts from.
  std::string zip = MakeZip({{"skin.xml", "<Window/>"}});
  const ArchiveCase cases[] = {
      {"empty", "", false, "skin: the archive is empty."},
      {"not a zip", "PK but not really a zip archive at all", false, "is not a readable zip"},
      {"cut short", zip.substr(0, zip.size() / 2), false, "is not a readable zip"},
      {"a zip", zip, true, ""},
  };
  LogCapture log;
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.Mark();
    auto archive = CSkinArchive::Open(c.bytes);
    EXPECT_EQ(archive != nullptr, c.opens);
    // Checks the total as well as the text: a refusal logs one line and nothing more, and a good
    // archive logs nothing.
    EXPECT_EQ(log.Lines(), c.opens ? 0 : 1);
    if (!c.opens) {
      EXPECT_EQ(log.Count(c.logged), 1);
    }
  }
}

// Overwrites the declared inflated size of every entry (local and central
// headers) with `size`.
std::string LieAboutSize(std::string zip, uint32_t size) {
  // Zip headers are little-endian, so the low byte goes first: 1000 is 0x3E8 and is written as E8
  // 03 00 00.
  auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // The inflated size sits 22 bytes into a local header and 24 bytes into a central one. Both
  // copies are changed so that they agree with each other. The search matches bare signatures, so
  // it suits small inputs whose packed data does not happen to contain one.
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) put32(at + 22);
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) put32(at + 24);
  return zip;
}

TEST(SkinReaderTest, AZipBombIsRefusedBySizeBeforeInflating) {
  LogCapture log;
  std::string zeros(64u << 20, '\0');  // 64 MiB that deflate to a few dozen KiB
  std::string bomb = MakeZip({{"skin.xml", "<Window/>"}, {"bomb.png", zeros}});
  // Clearing alone keeps the 64 MiB allocated; the shrink request is there to give them back
  // before the rest of the test runs.
  zeros.clear();
  zeros.shrink_to_fit();
  // Makes sure the input is what the test needs: under 1 MiB packed for 64 MiB of content.
  ASSERT_LT(bomb.size(), 1u << 20);
  // Opening succeeds even with the oversized entry inside. The limit applies when an entry is
  // read, so one bad entry does not cost the others, as the later read of skin.xml shows.
  auto archive = CSkinArchive::Open(bomb);
  ASSERT_NE(archive, nullptr);
  std::string out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(archive->Read("bomb.png", &out));
  // Refused from the header: no time spent inflating.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // 64 << 20 is 67108864, the size the header declares.
  EXPECT_EQ(log.Count("[bomb.png] would inflate to 67108864 bytes"), 1);
  EXPECT_TRUE(archive->Read("skin.xml", &out));

  // A header that understates the size: never more than it claims is
  // inflated, and the entry is refused as damaged.
  auto liar = CSkinArchive::Open(LieAboutSize(MakeZip({{"big.png", std::string(1u << 20, 'a')}}), 1000));
  ASSERT_NE(liar, nullptr);
  EXPECT_FALSE(liar->Read("big.png", &out));
  EXPECT_EQ(log.Count("[big.png] is damaged"), 1);

  // The total over the archive's life is bounded as well.
  CSkinArchive::Limits small;
  // Each entry of 800 bytes fits the limit of 1000. The first brings the total to 800; the second
  // would bring it to 1600, over 1500, and is refused for the total alone.
  small.maxEntryBytes = 1000;
  small.maxTotalBytes = 1500;
  auto bounded = CSkinArchive::Open(MakeZip({{"a", std::string(800, 'a')}, {"b", std::string(800, 'b')}}), small);
  EXPECT_TRUE(bounded->Read("a", &out));
  EXPECT_FALSE(bounded->Read("b", &out));
}

// Each fragment must be found exactly once and the number of lines must equal the number of
// fragments, so an additional, unexpected message fails the case too.
struct SkinCase {
  const char* name;
  std::string xml;
  bool hasRoot;
  std::vector<std::string> logged;  // one line each
};

TEST(SkinReaderTest, BadSkinFilesAreBuiltAsFarAsTheyGo) {
  const SkinCase cases[] = {
      {"not xml", "this is <not xml", false, {"skin: the skin file is not XML"}},
      {"wrong root", "<Dialog/>", false, {"root is <Dialog>"}},
      {"no control", "<Window size=\"640,440\"/>", false, {"holds no control"}},
      {"unknown tag",
       "<Window><Container><Gadget name=\"g\"><Button name=\"inner\"/></Gadget><Button name=\"ok\"/></Container></Window>",
       true,
       {"unknown tag <Gadget>"}},
      {"unknown attribute", "<Window glow=\"1\"><Button name=\"b\" sparkle=\"yes\"/></Window>", true,
       {"unknown window attribute [glow]", "has an unknown attribute [sparkle]"}},
      {"absurd sizes",
       "<Window size=\"100000,440\" roundcorner=\"-4,4\"><Container>"
       "<Button name=\"b\" pos=\"-5,0,20,20\"/><Button name=\"c\" pos=\"0,0,100000,20\"/>"
       "<Label name=\"l\" font=\"-1\" bordersize=\"100000\"/></Container>"
       "<Font id=\"1\" size=\"100000\"/></Window>",
       true,
       {"size=[100000,440] is not usable", "roundcorner=[-4,4] is not usable", "pos=[-5,0,20,20] is not usable",
        "pos=[0,0,100000,20] is not usable", "font=[-1] is not usable", "bordersize=[100000] is not usable",
        "font id=[1] size=[100000] is not usable"}},
      {"bad values", "<Window><Button name=\"b\" visible=\"maybe\" bkcolor=\"#GG0000\"/></Window>", true,
       {"visible=[maybe] is not usable", "bkcolor=[#GG0000] is not usable"}},
  };
  LogCapture log;
  for (const SkinCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.Mark();
    UiLoop loop;
    CPaintManagerUI manager;
    // With no callback there is nobody to supply controls for tags the builder does not know, so
    // an unknown tag ends up in the log.
    auto root = CDialogBuilder::Create(c.xml, &manager, nullptr);
    EXPECT_EQ(root != nullptr, c.hasRoot);
    for (const std::string& line : c.logged) EXPECT_EQ(log.Count(line), 1) << line;
    EXPECT_EQ(log.Lines(), static_cast<int>(c.logged.size())) << log.Text();
    // The root is null in the cases without one, so this also exercises attaching nothing.
    manager.AttachRoot(std::move(root));
  }
}

TEST(SkinReaderTest, KnownControlsSurviveAroundTheBadOnes) {
  LogCapture log;
  UiLoop loop;
  CPaintManagerUI manager;
  manager.AttachRoot(CDialogBuilder::Create(
      "<Window size=\"100000,440\"><Container><Gadget name=\"g\"><Button name=\"inner\"/></Gadget>"
      "<Button name=\"b\" pos=\"-5,0,20,20\" text=\"OK\"/><Button name=\"c\" pos=\"10,10,30,30\"/></Container></Window>",
      &manager, nullptr));
  EXPECT_EQ(manager.FindControl("g"), nullptr);
  EXPECT_EQ(manager.FindControl("inner"), nullptr);  // skipped with its unknown parent
  ASSERT_NE(manager.FindControl("b"), nullptr);
  EXPECT_EQ(manager.FindControl("b")->GetText(), "OK");
  // One negative number discards the whole position, not just that coordinate, while the text of
  // the same button is still applied.
  EXPECT_FALSE(manager.FindControl("b")->HasPos());
  EXPECT_EQ(manager.FindControl("c")->GetPos(), (UiRect{10, 10, 30, 30}));
  // The window size is dropped as a pair as well: 440 alone would be usable, but the width of
  // 100000 leaves the size at its default.
  EXPECT_EQ(manager.Window().size.x, 0);
}

TEST(SkinReaderTest, MissingAndOversizedImagesAreNotDrawnAndLoggedOnce) {
  LogCapture log;
  UiLoop loop;
  CPaintManagerUI manager;
  std::string zip = MakeZip({{"skin.xml",
                              "<Window size=\"64,32\"><Container>"
                              "<Button name=\"b\" pos=\"0,0,32,32\" normalimage=\"nothere.png\"/>"
                              "<Label name=\"l\" pos=\"32,0,64,32\" bkimage=\"huge.png\"/>"
                              "<Label name=\"t\" pos=\"0,0,1,1\" bkimage=\"text.png\"/>"
                              "<Label name=\"r\" pos=\"0,0,1,1\" bkimage=\"res:PNG:136\"/>"
                              "<Label name=\"ok\" pos=\"0,0,8,8\" bkimage=\"ok.png\"/></Container></Window>"},
                             {"huge.png", Png(5000, 2)},
                             {"text.png", "not a picture"},
                             {"ok.png", Png(8, 8)}});
  std::shared_ptr<CSkinArchive> archive = CSkinArchive::Open(zip);
  ASSERT_NE(archive, nullptr);
  manager.Images().SetArchive(archive);
  // A lookup that finds nothing makes res:PNG:136 a missing image here, whatever resources are
  // built into the test executable.
  manager.Images().SetResourceLookup([](std::string_view, uint32_t, std::string*) { return false; });
  manager.AttachRoot(CDialogBuilder::Create(*archive, "skin.xml", &manager, nullptr));
  ASSERT_NE(manager.GetRoot(), nullptr);
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/qel-skin-XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  std::string png = std::string(path) + "/w.png";
  EXPECT_TRUE(manager.RenderToPng(png));
  EXPECT_TRUE(manager.RenderToPng(png));  // painted twice, logged once
  // rmdir removes only empty directories, so the picture has to go first.
  unlink(png.c_str());
  rmdir(path);
  EXPECT_EQ(log.Count("image [nothere.png] is not there"), 1);
  // At 5000 x 2 the picture has just 10000 pixels, far fewer than the 640 x 296 banner, so it is
  // the long side that gets it refused.
  EXPECT_EQ(log.Count("image [huge.png] is 5000x2 pixels"), 1);
  EXPECT_EQ(log.Count("image [text.png] is not a PNG"), 1);
  EXPECT_EQ(log.Count("image [res:PNG:136] is not there"), 1);
  // Counts any line that mentions the name, so a second message in other words would be noticed
  // too.
  EXPECT_EQ(log.Count("[nothere.png]"), 1);
  EXPECT_NE(manager.Images().Get("ok.png"), nullptr);
}

}  // namespace
}  // namespace qel::ui
