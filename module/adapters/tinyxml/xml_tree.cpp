#include "xml_tree.h"

#include <cctype>
#include <cstring>

#include <tinyxml.h>

namespace {

constexpr size_t kUtf8SequenceMax = 4;

// Every element starts with '<' and a character the library takes for the
// start of a name, so counting those bounds the elements, and with them the
// nesting depth, from above.
bool FewEnoughElements(const char* data, size_t length) {
  size_t elements = 0;
  for (size_t i = 0; i + 1 < length; ++i) {
    if (data[i] != '<') continue;
    unsigned char next = static_cast<unsigned char>(data[i + 1]);
    if (next >= 127 || next == '_' || isalpha(next)) {
      if (++elements > kMaxXmlElements) return false;
    }
  }
  return true;
}

void Convert(const TiXmlNode& from, XmlNode* to) {
  switch (from.Type()) {
    case TiXmlNode::TINYXML_ELEMENT: {
      to->kind = XmlNode::Kind::kElement;
      const TiXmlElement* element = from.ToElement();
      for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
        to->attributes.emplace_back(a->Name(), a->Value());
      break;
    }
    case TiXmlNode::TINYXML_TEXT:
      to->kind = XmlNode::Kind::kText;
      to->cdata = from.ToText()->CDATA();
      break;
    default:
      to->kind = XmlNode::Kind::kOther;
      break;
  }
  to->value = from.ValueStr();
  for (const TiXmlNode* child = from.FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    to->children.emplace_back();
    Convert(*child, &to->children.back());
  }
}

}  // namespace

const std::string* XmlNode::Attribute(const std::string& name) const {
  for (const auto& attribute : attributes)
    if (attribute.first == name) return &attribute.second;
  return nullptr;
}

bool ParseXmlDocument(const char* data, size_t length, XmlNode* root) {
  if (data == nullptr || root == nullptr || length == 0) return false;
  // The library reads up to a terminator; bytes after a zero byte would be
  // streamed to the token without having been looked at.
  if (memchr(data, '\0', length) != nullptr) return false;
  if (!FewEnoughElements(data, length)) return false;
  // The library steps over a UTF-8 sequence by the length its lead byte
  // announces, also where the text ends inside it; the zeros behind the
  // copy are where such a step lands, so it never reads past the copy.
  std::string text(data, length);
  text.append(kUtf8SequenceMax, '\0');
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return false;
  const TiXmlElement* element = document.RootElement();
  if (element == nullptr) return false;
  *root = XmlNode();
  Convert(*element, root);
  return true;
}
