// Reading the product description document into ProductConfig. Pure: no
// files, no registry, no log.
#pragma once

#include <string>
#include <string_view>

#include "app/ProductConfig.h"

enum class ProductXmlResult {
  kOk,
  kParseError,  // not well-formed XML
  kNoProduct,   // no <Product> root
};

struct ProductXmlDefaults {
  std::string serverHost;  // used when <ServerHost> is absent
  std::string licenseUrl;  // used when <Url_License> is absent or empty
};

// Reads every field with its default. `is64` decides whether <Downurl_x64>
// is read at all. Dependent items are all returned, retained or not, in
// document order; the caller decides which to keep.
ProductXmlResult ParseProductXml(std::string_view bytes, bool is64, const ProductXmlDefaults& defaults,
                                 ProductConfig* out, std::vector<DependentItem>* allItems);

// A ServerHost whose last "/" is not its last character gets one appended;
// an empty value stays empty.
std::string NormaliseServerHost(std::string host);
