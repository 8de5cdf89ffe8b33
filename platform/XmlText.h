// The one reader of QEL's XML documents (product description, runtime
// description, run configuration, language file): UTF-8 text; an element's
// value is all of its text and CDATA sections joined, so a comment or a
// CDATA section inside a value does not cut it; whitespace is kept as it is
// written, whitespace-only values included.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace qel::xml {

// Parses UTF-8 document bytes into *doc, keeping whitespace-only text.
pugi::xml_parse_result Load(std::string_view bytes, pugi::xml_document* doc);

// The value of an element: its text and CDATA children joined.
std::string Text(const pugi::xml_node& node);

// True when `parent` has a child element `name`; *text receives the value
// of the first one.
bool ChildText(const pugi::xml_node& parent, const char* name, std::string* text);

}  // namespace qel::xml
