// Reading the runtime description of the platform service: root <zxrp>,
// child <downloader> with <runtime> (the fields of RuntimeConfig) and <bind>
// (dependent items). Pure: no network, no log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/ProductConfig.h"
#include "app/RuntimeConfig.h"

struct ServerXmlContent {
  bool hasRuntime = false;
  RuntimeConfig runtime;
  std::vector<DependentItem> bindItems;  // every <item> of <bind>, in document order
};

// False when the text is not XML, has no <zxrp> root or no <downloader>.
[[nodiscard]] bool ParseServerXml(std::string_view bytes, ServerXmlContent* out);

// The non-empty values among md5, history_md5_32, history_md5_64, md5_64,
// in this order, joined with ",".
std::string AcceptedDigestList(const std::string& md5, const std::string& historyMd5_32,
                               const std::string& historyMd5_64, const std::string& md5_64);
