/*
 * Turns the XML answer of the platform service into a ServerXmlContent and joins digest values
 * into one list. Two constant tables pair element names with string members, so one loop per table
 * fills a RuntimeConfig or a DependentItem. A field whose element is absent keeps the value its
 * struct starts with. No state is kept between calls.
 */
#include "app/ServerXml.h"

#include <pugixml.hpp>

#include "platform/XmlText.h"

namespace {

struct RuntimeField {
  const char* name;
  std::string RuntimeConfig::*field;
};

// The runtime fields in the order they are read.
constexpr RuntimeField kRuntimeFields[] = {
    {"name", &RuntimeConfig::name},
    {"version", &RuntimeConfig::version},
    {"process_name", &RuntimeConfig::process_name},
    {"install_url", &RuntimeConfig::install_url},
    {"download_url", &RuntimeConfig::download_url},
    {"download_url_with_framework", &RuntimeConfig::download_url_with_framework},
    {"download_url_net", &RuntimeConfig::download_url_net},
    {"download_url_net_with_framework", &RuntimeConfig::download_url_net_with_framework},
    {"download_url_x64", &RuntimeConfig::download_url_x64},
    {"banner_url", &RuntimeConfig::banner_url},
    {"oiap_url", &RuntimeConfig::oiap_url},
    {"md5", &RuntimeConfig::md5},
    {"history_md5_32", &RuntimeConfig::history_md5_32},
    {"md5_64", &RuntimeConfig::md5_64},
    {"history_md5_64", &RuntimeConfig::history_md5_64},
    {"filesize", &RuntimeConfig::filesize},
    {"netfx_minver", &RuntimeConfig::netfx_minver},
    {"netfxlite_url", &RuntimeConfig::netfxlite_url},
    {"languages", &RuntimeConfig::languages},
    {"Url_Jump", &RuntimeConfig::Url_Jump},
    {"install_error_url", &RuntimeConfig::install_error_url},
    {"custom_install_path", &RuntimeConfig::custom_install_path},
    {"is_allow_install_admin_path", &RuntimeConfig::is_allow_install_admin_path},
};

struct ItemField {
  const char* name;
  std::string DependentItem::*field;
};

// A new field needs its struct member and a row here; the parsing loop stays as it is.
constexpr ItemField kItemFields[] = {
    {"ProductID", &DependentItem::ProductID},
    {"ProductName", &DependentItem::ProductName},
    {"ProductExe", &DependentItem::ProductExe},
    {"Url_Down", &DependentItem::Url_Down},
    {"Url_Downx64", &DependentItem::Url_Downx64},
    {"md5", &DependentItem::md5},
    {"history_md5_32", &DependentItem::history_md5_32},
    {"md5_64", &DependentItem::md5_64},
    {"history_md5_64", &DependentItem::history_md5_64},
    {"filesize", &DependentItem::filesize},
    {"ForceInstall", &DependentItem::ForceInstall},
    {"ProductArg", &DependentItem::ProductArg},
    {"ProductInstallArg", &DependentItem::ProductInstallArg},
    {"ProductInsCmple", &DependentItem::ProductInsCmple},
    {"ForkInstall", &DependentItem::ForkInstall},
};

}  // namespace

// Empties *out before parsing, so a failed call leaves a default object and no values of an
// earlier one. A missing <runtime> or <bind> is no failure: hasRuntime stays false, or bindItems
// stays empty.
bool ParseServerXml(std::string_view bytes, ServerXmlContent* out) {
  *out = ServerXmlContent();
  pugi::xml_document doc;
  if (!qel::xml::Load(bytes, &doc)) return false;
  // child() on a null node gives a null node again, so the one test below covers a missing root as
  // well as a missing <downloader>.
  const pugi::xml_node downloader = doc.child("zxrp").child("downloader");
  if (!downloader) return false;
  if (const pugi::xml_node runtime = downloader.child("runtime")) {
    out->hasRuntime = true;
    for (const RuntimeField& f : kRuntimeFields) qel::xml::ChildText(runtime, f.name, &(out->runtime.*f.field));
  }
  for (const pugi::xml_node item : downloader.child("bind").children("item")) {
    DependentItem d;  // ForceInstall defaults to "true"
    // An absent element leaves the default, but a present empty one clears it: an empty
    // <ForceInstall> gives "" and not "true".
    for (const ItemField& f : kItemFields) qel::xml::ChildText(item, f.name, &(d.*f.field));
    out->bindItems.push_back(std::move(d));
  }
  return true;
}

std::string AcceptedDigestList(const std::string& md5, const std::string& historyMd5_32,
                               const std::string& historyMd5_64, const std::string& md5_64) {
  std::string list;
  for (const std::string* v : {&md5, &historyMd5_32, &historyMd5_64, &md5_64}) {
    if (v->empty()) continue;
    // The comma depends on the list and not on the position, so skipped values leave no stray
    // comma: "a", "", "c", "d" gives "a,c,d".
    if (!list.empty()) list += ",";
    list += *v;
  }
  return list;
}
