/*
 * Turns the XML product description into a ProductConfig and a list of dependent items. Field and
 * NonEmptyField do the reading and differ in one point: whether an element that is present but
 * empty keeps its empty text or takes the fallback. Values stay text, apart from the closing slash
 * given to the server host. The result is built in a local object and handed over at the end, so a
 * failed parse leaves both outputs as they were.
 */
#include "app/ProductXml.h"

#include <pugixml.hpp>

#include "platform/XmlText.h"

namespace {

using qel::xml::ChildText;

// Text of the child element, or `fallback` when the element is absent.
std::string Field(const pugi::xml_node& parent, const char* name, const std::string& fallback = "") {
  std::string value;
  return ChildText(parent, name, &value) ? value : fallback;
}

// As Field, but a present empty element also takes the fallback.
std::string NonEmptyField(const pugi::xml_node& parent, const char* name, const std::string& fallback) {
  std::string value = Field(parent, name);
  return value.empty() ? fallback : value;
}

}  // namespace

std::string NormaliseServerHost(std::string host) {
  if (!host.empty() && host.back() != '/') host += '/';
  return host;
}

ProductXmlResult ParseProductXml(std::string_view bytes, bool is64, const ProductXmlDefaults& defaults,
                                 ProductConfig* out, std::vector<DependentItem>* allItems) {
  // The nodes used below are only handles into this document, so it has to outlive them.
  pugi::xml_document doc;
  if (!qel::xml::Load(bytes, &doc)) {
    return ProductXmlResult::kParseError;
  }
  const pugi::xml_node product = doc.child("Product");
  if (!product) return ProductXmlResult::kNoProduct;

  ProductConfig c;
  c.ProductSkin = Field(product, "ProductSkin");
  c.ProductBrand = Field(product, "ProductBrand");
  c.ProductName = Field(product, "ProductName");
  c.ProductExe = Field(product, "ProductExe");
  c.ProductArg = Field(product, "ProductArg");
  c.FoldBottom = Field(product, "FoldBottom", "1");
  c.ProductInstallArg = Field(product, "ProductInstallArg");
  c.ProductInsCmple = Field(product, "ProductInsCmple");
  c.CustomInstallPath = Field(product, "CustomInstallPath");
  c.IsAllowInstallAdminPath = Field(product, "IsAllowInstallAdminPath");
  // The default stands in only for an absent element; a present but empty ServerHost stays empty.
  // The default gets its closing slash too.
  c.ServerHost = NormaliseServerHost(Field(product, "ServerHost", defaults.serverHost));
  c.ProductID = Field(product, "ProductID");
  c.AppID = Field(product, "AppID");
  c.Channel = Field(product, "Channel");
  // A missing element gives pugixml's null node, which has no children, so no test is needed
  // before reading from it.
  const pugi::xml_node down = product.child("Downurl");
  c.Downurl_OnlyUseLocalUrl = Field(down, "OnlyUseLocalUrl");
  c.Downurl_Url_Down = Field(down, "Url_Down");
  if (is64) {
    const pugi::xml_node down64 = product.child("Downurl_x64");
    c.Downurl_x64_OnlyUseLocalUrl = Field(down64, "OnlyUseLocalUrl");
    c.Downurl_x64_Url_Down = Field(down64, "Url_Down");
  }
  c.InstallTime = Field(product, "InstallTime");
  const pugi::xml_node install = product.child("Installurl");
  c.Installurl_OnlyUseLocalUrl = Field(install, "OnlyUseLocalUrl");
  c.Installurl_Url_Install = Field(install, "Url_Install");
  c.Url_License = NonEmptyField(product, "Url_License", defaults.licenseUrl);
  c.Languages = NonEmptyField(product, "Languages", kDefaultLanguages);
  c.Dotnetminver = Field(product, "Dotnetminver");
  c.Dotneturl = Field(product, "Dotneturl");
  c.AgreeUserLicense = Field(product, "AgreeUserLicense");
  c.StartupProduct = Field(product, "StartupProduct");
  c.Url_Jump = Field(product, "Url_Jump");
  c.InstallErrorUrl = Field(product, "InstallErrorUrl");

  // Cleared only once the document is known to be usable; items from an earlier call are not mixed
  // with the new ones.
  allItems->clear();
  for (const pugi::xml_node item : product.child("Dependent").children("item")) {
    DependentItem d;
    d.ProductID = Field(item, "ProductID");
    d.ProductName = Field(item, "ProductName");
    d.ProductExe = Field(item, "ProductExe");
    d.Url_Down = Field(item, "Url_Down");
    d.Url_Downx64 = Field(item, "Url_Downx64");
    // An absent element means forced, but a present empty one does not, because IsForced compares
    // with "true" exactly.
    d.ForceInstall = Field(item, "ForceInstall", "true");
    d.ProductArg = Field(item, "ProductArg");
    d.ProductInstallArg = Field(item, "ProductInstallArg");
    d.ProductInsCmple = Field(item, "ProductInsCmple");
    d.ForkInstall = Field(item, "ForkInstall");
    // The copy has to come first, since the next line may move the item's strings away.
    allItems->push_back(d);
    if (d.IsRetained()) c.Dependent.push_back(std::move(d));
  }
  *out = std::move(c);
  return ProductXmlResult::kOk;
}
