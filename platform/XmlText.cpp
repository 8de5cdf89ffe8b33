#include "platform/XmlText.h"

namespace qel::xml {

pugi::xml_parse_result Load(std::string_view bytes, pugi::xml_document* doc) {
  // pugixml's default drops text nodes that hold only whitespace; a value
  // such as "<ProductArg> </ProductArg>" is data and stays.
  return doc->load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                          pugi::encoding_utf8);
}

std::string Text(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node part : node.children()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
  }
  return text;
}

bool ChildText(const pugi::xml_node& parent, const char* name, std::string* text) {
  const pugi::xml_node node = parent.child(name);
  if (!node) return false;
  *text = Text(node);
  return true;
}

}  // namespace qel::xml
