// qel-brand: a product's installer written from the built qel, then run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Resources.h"
#include "tests/support/Sandbox.h"

using qel::test::BuildPath;
using qel::test::RunShell;
using qel::test::Sandbox;
using qel::test::SourcePath;

namespace {

// Nothing inside the text is escaped, so a text with a single quote of its own would end the shell
// word early; the paths passed here must be free of them.
std::string Quote(const std::string& s) { return "'" + s + "'"; }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Standard error is joined to the output, so `out` also carries the reason for a refusal, and it
// is filled whatever the exit status. The tests tell 0 (file written), 1 (an input refused) and 2
// (--product left out) apart.
int Brand(const std::string& args, std::string* out = nullptr) {
  std::string text;
  const int code = RunShell(Quote(BuildPath("tools/qel-brand/qel-brand")) + " " + Quote(BuildPath("app/qel")) + " " +
                                args + " 2>&1",
                            &text);
  if (out) *out = text;
  return code;
}

// The path and the `*` stay outside quotes so that the shell expands the pattern; several matching
// logs come back joined. With no log the result is empty, which would satisfy a check that a text
// is absent, so a caller also needs a check that some text is present.
std::string FinishedLog(const Sandbox& box) {
  std::string out;
  RunShell("cat " + box.Path("tmp/Tessaravine/QEL/") + "zxQEL.log.* 2>/dev/null", &out);
  return out;
}

std::vector<qel::ResourceEntry> Resources(const std::string& exe) {
  std::string section;
  std::vector<qel::ResourceEntry> entries;
  EXPECT_TRUE(qel::ReadElfSection(exe, ".qelres", &section) && qel::UnpackResources(section, &entries)) << exe;
  return entries;
}

// The result points into `entries`, so it lasts only while that vector lives unchanged; it is null
// when no entry has both the type and the id.
const qel::ResourceEntry* Find(const std::vector<qel::ResourceEntry>& entries, const std::string& type, uint32_t id) {
  for (const qel::ResourceEntry& e : entries) {
    if (e.type == type && e.id == id) return &e;
  }
  return nullptr;
}

const char* kProduct =
    "<?xml version=\"1.0\"?><Product><ProductBrand>Acme</ProductBrand><ProductName>Gadget</ProductName>"
    "<ProductID>42</ProductID></Product>";

}  // namespace

// The branded file runs as the new product with the new texts and settings,
// and keeps every resource it was not given and the build id.
TEST(Brand, BrandedExecutableRunsAsTheNewProduct) {
  Sandbox box;
  Sandbox::WriteFile(box.Path("product.xml"), kProduct);
  Sandbox::WriteFile(box.Path("lang.xml"), "<Lang><item name=\"Btn_Install\">Install Gadget</item></Lang>");
  Sandbox::WriteFile(box.Path("settings.json"), "{\"platformHost\": \"http://127.0.0.1:1/\"}");
  ASSERT_EQ(RunShell("mkdir -p " + Quote(box.Path("skin/img"))), 0);
  Sandbox::WriteFile(box.Path("skin/skin.xml"), "<Window size=\"10,10\"/>");
  Sandbox::WriteFile(box.Path("skin/img/a.png"), "\x89PNG\r\n\x1a\nrest");
  const std::string exe = box.Path("GadgetSetup");
  std::string out;
  ASSERT_EQ(Brand("--product " + Quote(box.Path("product.xml")) + " --lang " + Quote(box.Path("lang.xml")) +
                      " --settings " + Quote(box.Path("settings.json")) + " --skin " + Quote(box.Path("skin")) +
                      " -o " + Quote(exe),
                  &out),
            0)
      << out;

  // Run: the start-up reads the new description and language file.
  std::string err;
  // The order of the redirections matters: standard error first takes over the captured output,
  // then standard output alone is dropped, so `err` holds error text only.
  EXPECT_EQ(RunShell(Quote(exe) + " 2>&1 >/dev/null", &err), 0) << err;
  const std::string log = FinishedLog(box);
  // The folder name Acme comes from ProductBrand in kProduct, which shows that the run used the
  // new description.
  EXPECT_TRUE(Contains(log, " - config folder=[" + box.Path("var/lib/Acme/") + "].")) << log;
  EXPECT_TRUE(Contains(log, " - exit!")) << log;
  EXPECT_FALSE(Contains(log, "loadLangXML,")) << log;

  const std::vector<qel::ResourceEntry> before = Resources(BuildPath("app/qel"));
  const std::vector<qel::ResourceEntry> after = Resources(exe);
  EXPECT_EQ(after.size(), before.size());
  for (const qel::ResourceEntry& e : before) {
    const qel::ResourceEntry* now = Find(after, e.type, e.id);
    ASSERT_NE(now, nullptr) << e.type << " " << e.id;
    // The two XML entries are told by type and id, settings and skin by type alone. The comparison
    // below works both ways: a given resource must have changed and any other must be the same
    // byte for byte, so a replacement that silently did nothing fails too.
    const bool given = (e.type == "XML" && (e.id == qel::kResProductXml || e.id == qel::kResLangXml)) ||
                       e.type == "SETTINGS" || e.type == "ZIPRES";
    EXPECT_EQ(now->bytes == e.bytes, !given) << e.type << " " << e.id;
  }
  EXPECT_EQ(Find(after, "XML", qel::kResProductXml)->bytes, kProduct);
  // The skin folder became an archive (names are stored uncompressed).
  const std::string& zip = Find(after, "ZIPRES", qel::kResSkinZip)->bytes;
  EXPECT_EQ(zip.compare(0, 4, "PK\x03\x04"), 0);
  EXPECT_TRUE(Contains(zip, "skin.xml") && Contains(zip, "img/a.png"));
  std::string idBefore, idAfter;
  ASSERT_TRUE(qel::ReadElfSection(BuildPath("app/qel"), ".note.gnu.build-id", &idBefore));
  ASSERT_TRUE(qel::ReadElfSection(exe, ".note.gnu.build-id", &idAfter));
  EXPECT_EQ(idAfter, idBefore);
}

// Inputs the installer would refuse at run time are refused here, with the
// reason, and no file is written.
TEST(Brand, RefusesWhatTheInstallerWouldRefuse) {
  struct Case {
    const char* option;
    std::string content;
    const char* reason;
  };
  // The last row begins with the letters PK, so a check of those two bytes alone would let it
  // through.
  const Case cases[] = {
      {"--product", "<Product><unclosed>", "not well-formed XML"},
      {"--product", "<?xml version=\"1.0\"?><Other/>", "no <Product> root element"},
      {"--product", "", "is empty"},
      {"--lang", "<NotLang/>", "language file is refused"},
      {"--settings", "[1, 2]", "not a JSON object"},
      {"--banner", "GIF89a", "not a PNG picture"},
      {"--skin", "PK not really a zip", "not a zip archive"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    Sandbox::WriteFile(box.Path("product.xml"), kProduct);
    Sandbox::WriteFile(box.Path("input"), c.content);
    // A --product case makes the bad input itself the description; the others pair it with the
    // good kProduct, so the option under test is the only bad input. For --banner the arguments
    // become --product '.../product.xml' --banner '.../input'.
    const std::string product = std::string(c.option) == "--product" ? "input" : "product.xml";
    std::string args = "--product " + Quote(box.Path(product));
    if (std::string(c.option) != "--product") args += std::string(" ") + c.option + " " + Quote(box.Path("input"));
    std::string out;
    EXPECT_EQ(Brand(args + " -o " + Quote(box.Path("out")), &out), 1) << c.option << " " << c.content;
    EXPECT_TRUE(Contains(out, c.reason)) << out;
    EXPECT_FALSE(Sandbox::Exists(box.Path("out")));
  }
  Sandbox box;
  std::string out;
  EXPECT_EQ(Brand("-o " + Quote(box.Path("out")), &out), 2) << out;  // --product is required
}
