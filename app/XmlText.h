// Element text as the configuration documents use it: the first child
// element of a name, its text and CDATA sections joined, kept exactly.
#pragma once

#include <pugixml.hpp>
#include <string>

namespace qel::xml {

// True when `parent` has a child element `name`; *text receives its text.
inline bool ChildText(const pugi::xml_node& parent, const char* name, std::string* text) {
  const pugi::xml_node node = parent.child(name);
  if (!node) return false;
  text->clear();
  for (const pugi::xml_node part : node.children()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) *text += part.value();
  }
  return true;
}

}  // namespace qel::xml
