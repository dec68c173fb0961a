// XML documents read through TinyXML into a small tree of our own, so that
// the rest of the module never sees the library's types.
#ifndef VO_ADAPTERS_TINYXML_XML_TREE_H
#define VO_ADAPTERS_TINYXML_XML_TREE_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct XmlNode {
  enum class Kind { kElement, kText, kOther };

  Kind kind = Kind::kOther;
  // The element's name, or the text of a text node.
  std::string value;
  // Text nodes: the text was a CDATA section.
  bool cdata = false;
  // Elements: the attributes in document order, names and values.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlNode> children;

  // The value of the attribute of that name, or null when there is none.
  const std::string* Attribute(const std::string& name) const;
};

// The parser descends once per nesting level; a document with more element
// tags than this is refused before parsing, so no input can exhaust the stack.
constexpr size_t kMaxXmlElements = 256;

// Parses exactly length bytes of UTF-8 XML. False for a parse error, a zero
// byte inside the data, too many elements or a document without a root
// element; otherwise *root receives the root element and all below it.
bool ParseXmlDocument(const char* data, size_t length, XmlNode* root);

#endif
