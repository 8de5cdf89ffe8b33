/*
 * Exercises the calls that identify a client: its sign, its channel, which products are installed,
 * how versions compare and where the companion program is. The sign text is checked first as a
 * function of a 16-byte state, then as a record that a lookup finds or creates. The registry tests
 * share one pattern: seed keys through RegKey in a chosen view, make the call, then read the keys
 * back to see what was written and what was left alone.
 */
#include "sysenv/ClientIdentity.h"

#include <regex>
#include <string>

#include "platform/Registry.h"
#include "sysenv/PlatformProbes.h"
#include "tests/identity/IdentityFixture.h"

using qel::RegHive;
using qel::RegKey;
using qel::RegType;
using qel::RegView;
using qel::test::IdentityTest;
using qel::test::Sandbox;

namespace {

const char* kBrand = "Acme";
const char* kKeyA = "Software\\Acme\\Acme Relay Kit";
const char* kKeyB = "Software\\Acme\\YIB";

// A sign is a lower-case version 4 UUID in braces with a G before the closing one. The third group
// starts with 4 and the fourth with 8, 9, a or b; 36 UUID characters, two braces and the G make
// 39.
bool IsSign(const std::string& s) {
  static const std::regex form(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}G\})");
  return s.size() == 39 && std::regex_match(s, form);
}

// Where a machine-wide record is, in the store's terms.
RegKey Machine(const std::string& path) { return RegKey::Open(RegHive::LocalMachine, path, qel::Wow64View()); }

// ---- client sign ---------------------------------------------------------

TEST(ClientSignText, KnownStates) {
  uint8_t counting[16];
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(qel::ClientSignFromState(counting), "{8818b541-d25e-4f79-9e02-55657bc4db91G}");
  uint8_t ones[16];
  for (uint8_t& b : ones) b = 0xff;
  EXPECT_EQ(qel::ClientSignFromState(ones), "{fdfff700-0000-4008-bfdf-f380000000c7G}");
  // What every machine would get from an all-zero state.
  uint8_t zero[16] = {};
  // The third group is 4000 and the fourth 8000 even here, because the version and variant digits
  // are forced onto the generated bits.
  EXPECT_EQ(qel::ClientSignFromState(zero), "{00000000-0000-4000-8000-000000000000G}");
}

TEST(ClientSignText, NewSignsAreWellFormedAndDistinct) {
  std::string a = MakeClientSign(), b = MakeClientSign();
  EXPECT_TRUE(IsSign(a)) << a;
  EXPECT_TRUE(IsSign(b)) << b;
  EXPECT_NE(a, b);
}

TEST(ClientSignText, FallbackStateIsNeverZeroNorRepeated) {
  uint8_t s1[16], s2[16], zero[16] = {};
  qel::FallbackSignState(s1);
  qel::FallbackSignState(s2);
  EXPECT_NE(memcmp(s1, zero, 16), 0);
  // Two calls in a row must differ, so the state cannot rest only on something that stands still
  // between them, such as a coarse clock.
  EXPECT_NE(memcmp(s1, s2, 16), 0);
  EXPECT_TRUE(IsSign(qel::ClientSignFromState(s1)));
  EXPECT_NE(qel::ClientSignFromState(s1), qel::ClientSignFromState(zero));
}

using ClientSign = IdentityTest;

TEST_F(ClientSign, MadeOnceAndStoredInBothMachineKeys) {
  // This has to run before GetClientSign, which stores a sign; a missing record reads as an empty
  // text.
  EXPECT_EQ(ReadClientSign(kBrand), "");
  std::string sign = GetClientSign(kBrand);
  EXPECT_TRUE(IsSign(sign)) << sign;
  EXPECT_EQ(Machine(kKeyA).GetString("ClientSign"), sign);
  EXPECT_EQ(Machine(kKeyB).GetString("ClientSign"), sign);
  // Stored as the 32-bit program on a 64-bit system stores it.
  if (IsWow64()) {
    // The 64-bit view with WOW6432Node spelled out reaches the record that the 32-bit view shows
    // under the plain path, so this checks the place itself and not just that reader and writer
    // agree.
    EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\WOW6432Node\\Acme\\YIB", RegView::View64)
                  .GetString("ClientSign"),
              sign);
  }
  // The user's key is created by the lookup but never written.
  RegKey user = RegKey::Open(RegHive::CurrentUser, kKeyA);
  ASSERT_TRUE(user);
  EXPECT_FALSE(user.GetValue("ClientSign"));

  EXPECT_EQ(GetClientSign(kBrand), sign);
  EXPECT_EQ(ReadClientSign(kBrand), sign);
  EXPECT_NE(GetClientSign("Other"), sign);
}

// Values are added from the lowest priority to the highest, so each new one must take over from
// the one before.
TEST_F(ClientSign, LookupOrderUserThenMachineKeys) {
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, kKeyB, qel::Wow64View()).SetString("ClientSign", "from-b"));
  EXPECT_EQ(GetClientSign(kBrand), "from-b");
  EXPECT_FALSE(Machine(kKeyA).GetValue("ClientSign"));  // nothing written

  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, kKeyA, qel::Wow64View()).SetString("ClientSign", "from-a"));
  EXPECT_EQ(GetClientSign(kBrand), "from-a");

  ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, kKeyA).SetString("ClientSign", "from-user"));
  EXPECT_EQ(GetClientSign(kBrand), "from-user");
  EXPECT_EQ(Machine(kKeyA).GetString("ClientSign"), "from-a");
}

TEST_F(ClientSign, UserOnlyValueIsUsedAndNothingWritten) {
  ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, kKeyA).SetString("ClientSign", "{user-sign}"));
  EXPECT_EQ(GetClientSign(kBrand), "{user-sign}");
  EXPECT_FALSE(Machine(kKeyA).GetValue("ClientSign"));
  EXPECT_FALSE(Machine(kKeyB).GetValue("ClientSign"));
}

TEST_F(ClientSign, OverLongOrEmptyValuesCountAsAbsent) {
  const std::string fits(49, 'f');
  // The longest accepted value has 49 characters. This one has 50 and is skipped, as is the empty
  // machine value below, so the lookup runs out and makes a new sign.
  ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, kKeyA).SetString("ClientSign", fits + "x"));
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, kKeyA, qel::Wow64View()).SetString("ClientSign", ""));
  std::string sign = GetClientSign(kBrand);
  EXPECT_TRUE(IsSign(sign)) << sign;
  EXPECT_EQ(Machine(kKeyA).GetString("ClientSign"), sign);
  EXPECT_EQ(Machine(kKeyB).GetString("ClientSign"), sign);
  EXPECT_EQ(GetClientSign(kBrand), sign);

  // At 49 characters the user's value counts again and, being first in the order, beats the stored
  // machine sign.
  ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, kKeyA).SetString("ClientSign", fits));
  EXPECT_EQ(GetClientSign(kBrand), fits);
}

TEST_F(ClientSign, UnreadableMachineHiveStillGivesASign) {
  ASSERT_TRUE(qel::MakeFolders(box_.Path("var/lib/qel")));
  // These 4096 letters are no registry file, so nothing can be stored in the machine hive. The
  // caller still gets a well-formed sign, and the file must stay byte for byte as it was.
  Sandbox::WriteFile(MachineFile(), std::string(4096, 'x'));
  std::string a = GetClientSign(kBrand);
  EXPECT_TRUE(IsSign(a));
  EXPECT_EQ(Sandbox::ReadFile(MachineFile()), std::string(4096, 'x'));
}

// ---- channel record -------------------------------------------------------

using ChannelRecord = IdentityTest;

TEST_F(ChannelRecord, FirstChannelStaysDefaultAndPerProductValuesFollow) {
  EXPECT_EQ(ReadDefaultChannel(), "");
  WriteChannelRecord("1001", "", "web");
  RegKey key = Machine("Software\\YibCX");
  ASSERT_TRUE(key);
  EXPECT_EQ(key.GetString(""), "web");
  EXPECT_EQ(key.GetString("1001"), "web");
  EXPECT_EQ(ReadDefaultChannel(), "web");

  WriteChannelRecord("1001", "", "mail");
  // A second argument that is not empty names the value in place of the first: partner goes under
  // app.two and nothing under 1002.
  WriteChannelRecord("1002", "app.two", "partner");
  EXPECT_EQ(key.GetString(""), "web");
  EXPECT_EQ(key.GetString("1001"), "mail");
  EXPECT_EQ(key.GetString("app.two"), "partner");
  EXPECT_FALSE(key.GetValue("1002"));
  EXPECT_EQ(ReadDefaultChannel(), "web");
}

TEST_F(ChannelRecord, ExistingDefaultIsNeverReplaced) {
  const std::string longChannel(60, 'c');
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\YibCX", qel::Wow64View()).SetString("", longChannel));
  WriteChannelRecord("7", "", "new");
  // ReadDefaultChannel answers empty for this default, yet WriteChannelRecord must count it as
  // present. Deciding by that read would replace the 60 characters with new.
  EXPECT_EQ(Machine("Software\\YibCX").GetString(""), longChannel);
  EXPECT_EQ(ReadDefaultChannel(), "");  // does not fit the 100-byte read
}

// ---- installed product ----------------------------------------------------

using InstalledProduct = IdentityTest;

// Writes one product record. A null info or version leaves the value out, while an empty text
// stores an empty value. It returns void because gtest's ASSERT macros need that; a failure leaves
// this helper but not the test that called it.
void AddProduct(const std::string& subkey, std::optional<uint32_t> pid, const char* info, const char* version,
                bool pidAsText = false) {
  RegKey key = RegKey::Create(RegHive::LocalMachine, std::string("Software\\Acme\\") + subkey);
  ASSERT_TRUE(key);
  if (pid) {
    ASSERT_TRUE(pidAsText ? key.SetString("PID", std::to_string(*pid)) : key.SetDword("PID", *pid));
  }
  if (info) {
    ASSERT_TRUE(key.SetString("InstallInfo", info));
  }
  if (version) {
    ASSERT_TRUE(key.SetString("Version", version));
  }
}

TEST_F(InstalledProduct, NoBrandKeyMeansNotInstalled) {
  EXPECT_FALSE(IsProductInstalled(kBrand, 5));
  EXPECT_EQ(GetInstalledVersion(kBrand, 5), "");
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Acme"));  // plain open: nothing made
}

// Traced for PID 5: A does not match, B and C match but have no InstallInfo text, and D answers
// 3.1.0.12. The records for 5 differ in version, so stopping at the wrong one shows.
TEST_F(InstalledProduct, SearchRules) {
  AddProduct("A-text", 5, "yes", "9.9.9.9", /*pidAsText=*/true);  // PID as text: no match
  AddProduct("B-noinfo", 5, nullptr, "8.8.8.8");                  // matches, not installed: go on
  AddProduct("C-empty", 5, "", "7.7.7.7");                        // empty InstallInfo: go on
  AddProduct("D-real", 5, "installed", "3.1.0.12");
  AddProduct("E-later", 5, "installed", "4.0.0.0");               // never reached
  AddProduct("F-other", 6, "installed", nullptr);
  AddProduct("G-nopid", std::nullopt, "installed", "1.0.0.0");
  AddProduct("H-bigendian", 8, "installed", "1.0.0.0");
  // Replaces PID 8 with the same number as a big-endian DWORD, so only the type differs. Without
  // the length 4, the std::string would end at the literal's first zero byte.
  RegKey::Create(RegHive::LocalMachine, "Software\\Acme\\H-bigendian")
      .SetValue("PID", RegType::DwordBigEndian, std::string("\0\0\0\x08", 4));

  EXPECT_TRUE(IsProductInstalled(kBrand, 5));
  EXPECT_EQ(GetInstalledVersion(kBrand, 5), "3.1.0.12");
  EXPECT_TRUE(IsProductInstalled(kBrand, 6));
  EXPECT_EQ(GetInstalledVersion(kBrand, 6), "");  // installed without a version
  EXPECT_FALSE(IsProductInstalled(kBrand, 7));
  EXPECT_FALSE(IsProductInstalled(kBrand, 8));
  // The record lives in the default (32-bit) view only.
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Acme", RegView::View64));
}

TEST_F(InstalledProduct, TextPidAloneDoesNotMatch) {
  AddProduct("Only", 42, "installed", "1.2.3.4", /*pidAsText=*/true);
  EXPECT_FALSE(IsProductInstalled(kBrand, 42));
  EXPECT_EQ(GetInstalledVersion(kBrand, 42), "");
}

// ---- version comparison -----------------------------------------------------

TEST(CompareVersionTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  for (const Case& c : {
           Case{"1.2.3.4", "1.2.3.4", 0},
           Case{"1.2.3", "1.2.3.0", 0},           // missing field is 0
           Case{"1.3", "1.2.99.99", 1},           // second field decides
           Case{"1.2.99.99", "1.3", -1},
           Case{"", "0.0.0.0", 0},
           Case{"", "0.0.0.1", -1},               // empty is older than anything non-zero
           Case{"0.0.0.1", "", 1},
           Case{"2.0.0.0", "10.0.0.0", -1},       // numbers, not texts
           Case{"3.0.7.4", "3.0.7.10", -1},
           Case{"1.x.5.5", "1.0.0.0", 0},         // parsing stops at the bad field
           Case{"-1.0.0.0", "0.0.0.0", -1},       // signed
           Case{"1.2.3.4.5", "1.2.3.4", 0},       // a fifth field is ignored
           Case{" 1. 2", "1.2", 0},
           Case{"99999999999.0", "2147483647.0", 0},  // clamped, no overflow
           Case{"abc", "", 0},
       }) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

// ---- companion product ------------------------------------------------------

using Companion = IdentityTest;

const char* kKpxKey = "Software\\Tessaravine\\Tessaravine Muse Deck";

void SetKpx(RegView view, const std::string& path) {
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, kKpxKey, view).SetString("InstallName", path));
}

TEST_F(Companion, NothingRegistered) {
  EXPECT_EQ(GetKpxInstallName(), "");
  EXPECT_FALSE(IsKpxInstalled());
}

TEST_F(Companion, SixtyFourBitViewFirst) {
  std::string exe64 = box_.Path("opt/kpx64"), exe32 = box_.Path("opt/kpx32");
  Sandbox::WriteFile(exe64, "x");
  Sandbox::WriteFile(exe32, "x");
  SetKpx(RegView::View64, exe64);
  SetKpx(RegView::View32, exe32);
  EXPECT_EQ(GetKpxInstallName(), exe64);
  EXPECT_TRUE(IsKpxInstalled());
}

TEST_F(Companion, ThirtyTwoBitViewAfterAMissingFile) {
  std::string exe32 = box_.Path("opt/kpx32");
  Sandbox::WriteFile(exe32, "x");
  SetKpx(RegView::View64, box_.Path("opt/gone"));
  SetKpx(RegView::View32, exe32);
  EXPECT_EQ(GetKpxInstallName(), exe32);
  EXPECT_TRUE(IsKpxInstalled());
}

TEST_F(Companion, LastReadWinsWhenNoFileExists) {
  SetKpx(RegView::View64, box_.Path("opt/gone64"));
  SetKpx(RegView::View32, box_.Path("opt/gone32"));
  // A non-empty name does not mean installed: the last path read comes back although its file is
  // missing. Code that needs the file has to ask IsKpxInstalled.
  EXPECT_EQ(GetKpxInstallName(), box_.Path("opt/gone32"));
  EXPECT_FALSE(IsKpxInstalled());
}

}  // namespace
