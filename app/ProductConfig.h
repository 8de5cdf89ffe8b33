// The product description carried by the executable (resource XML 106) and
// the dependent products it names. Values keep their text form exactly as
// written; numbers are parsed where they are used.
#pragma once

#include <string>
#include <vector>

struct DependentItem {
  std::string ProductID;
  std::string ProductName;
  std::string ProductExe;
  std::string ProductArg;
  std::string ProductInstallArg;
  std::string ProductInsCmple;
  std::string Url_Down;
  std::string Url_Downx64;
  std::string ForceInstall = "true";  // "true": a failure fails the installation
  std::string md5;                    // accepted digests: server items only
  std::string history_md5_32;
  std::string md5_64;
  std::string history_md5_64;
  std::string filesize;
  std::string ForkInstall;            // "1": installed by a fork child

  // Kept only with a product id and at least one package URL.
  bool IsRetained() const { return !ProductID.empty() && (!Url_Down.empty() || !Url_Downx64.empty()); }
  bool IsForced() const { return ForceInstall == "true"; }
};

struct ProductConfig {
  std::string ProductSkin;
  std::string ProductBrand;
  std::string ProductName;
  std::string ProductExe;
  std::string ProductArg;
  std::string FoldBottom = "1";
  std::string ServerHost;             // ends with "/" unless empty
  std::string ProductInstallArg;
  std::string ProductInsCmple;
  std::string ProductID;
  std::string AppID;
  std::string Channel;
  std::string Downurl_OnlyUseLocalUrl;
  std::string Downurl_Url_Down;
  std::string Downurl_x64_OnlyUseLocalUrl;  // read only on a 64-bit system
  std::string Downurl_x64_Url_Down;         // read only on a 64-bit system
  std::string InstallTime;
  std::string Installurl_OnlyUseLocalUrl;
  std::string Installurl_Url_Install;
  std::string Url_License;
  std::string Languages;
  std::string Dotnetminver;
  std::string Dotneturl;
  std::string AgreeUserLicense;
  std::string CustomInstallPath;
  std::string IsAllowInstallAdminPath;
  std::string StartupProduct;
  std::string Url_Jump;
  std::string InstallErrorUrl;
  std::vector<DependentItem> Dependent;
};

// The language list offered when the description names none.
inline constexpr const char* kDefaultLanguages =
    "English,Deutsch,Français,Italiano,Português,Español,Dutch,Pусский,日本語,中文繁體,中文简体,العربية,한국어,"
    "Bahasa Indonesia,Svenska";
