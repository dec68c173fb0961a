/*
 * Checks and renders two kinds of XML transaction document. Both pass through ParseRoot, which
 * demands well-formed XML and an exact root name before a node is looked at. A SignData tree is
 * walked recursively for its name attributes, while a T document is first cut out of the bytes
 * around it and then read at fixed levels. The token's ParseDocument picks between them by type,
 * and only the T form leaves a result in the object, in transactionText.
 */
#include "sign_data.h"

#include "t4k_device.h"

namespace {

const char kFieldsElement[] = "Fields";

bool ParseRoot(const char* data, size_t length, const char* rootName, XmlNode* root) {
  return ParseXmlDocument(data, length, root) && root->value == rootName;
}

bool IsElement(const XmlNode& node, const char* name) {
  return node.kind == XmlNode::Kind::kElement && node.value == name;
}

// The value of the first child when that is a non-empty text node.
const std::string* FirstText(const XmlNode& node) {
  if (node.children.empty()) return nullptr;
  const XmlNode& first = node.children.front();
  if (first.kind != XmlNode::Kind::kText || first.value.empty()) return nullptr;
  return &first.value;
}

}  // namespace

bool IsSignDataDocument(const unsigned char* data, CK_ULONG length) {
  if (data == nullptr || length == 0) return false;
  XmlNode root;
  return ParseRoot(reinterpret_cast<const char*>(data), length, "SignData", &root);
}

void WalkSignDataFields(const XmlNode* node, bool fields, std::string* text) {
  if (node == nullptr || text == nullptr || node->kind != XmlNode::Kind::kElement) return;
  const std::string* name = node->Attribute("name");
  if (name != nullptr && !name->empty()) {
    // Name and value are joined as they stand: a name of "Amount: " over the text 5 gives "Amount:
    // 5\n" with fields set, and "Amount: \r\n" without.
    if (!fields) {
      *text += *name + "\r\n";
    } else if (!node->children.empty() &&
               node->children.front().kind == XmlNode::Kind::kText &&
               !node->children.front().cdata) {
      *text += *name + node->children.front().value + "\n";
    }
  }
  for (const XmlNode& child : node->children) WalkSignDataFields(&child, fields, text);
}

bool SignDataDisplayText(const unsigned char* data, CK_ULONG length, std::string* text) {
  if (data == nullptr || length == 0 || text == nullptr) return false;
  XmlNode root;
  if (!ParseRoot(reinterpret_cast<const char*>(data), length, "SignData", &root)) return false;
  // Built apart and assigned at the end, so this replaces the caller's text, where
  // AppendTransactionLines adds to it.
  std::string display;
  for (const XmlNode& child : root.children)
    WalkSignDataFields(&child, IsElement(child, kFieldsElement), &display);
  *text = display;
  return true;
}

bool AppendTransactionLines(const unsigned char* data, CK_ULONG length, std::string* text) {
  if (data == nullptr || length == 0 || text == nullptr) return false;
  std::string document(reinterpret_cast<const char*>(data), length);
  size_t start = document.find('<');
  if (start == std::string::npos) return false;
  document.erase(0, start);
  // Whatever follows the closing root tag is not part of the document.
  size_t close = document.find("</T");
  if (close == std::string::npos) return false;
  size_t end = document.find('>', close);
  if (end == std::string::npos) return false;
  document.resize(end + 1);

  XmlNode root;
  if (!ParseRoot(document.data(), document.size(), "T", &root)) return false;
  // A D holding an M with k "Amount: " and v "5" adds "Amount: 5\n"; an M without usable text
  // still adds its bare line end.
  for (const XmlNode& d : root.children) {
    if (!IsElement(d, "D")) continue;
    for (const XmlNode& m : d.children) {
      if (!IsElement(m, "M")) continue;
      for (const XmlNode& part : m.children) {
        if (!IsElement(part, "k") && !IsElement(part, "v")) continue;
        if (const std::string* value = FirstText(part)) *text += *value;
      }
      *text += "\n";
    }
  }
  return true;
}

bool CTokent4kRUDO::ParseDocument(int type, const unsigned char* data, CK_ULONG length) {
  if (type == kDocumentSignData) return IsSignDataDocument(data, length);
  if (type == kDocumentTransactionText) return ParseTransactionText(data, length);
  return false;
}

bool CTokent4kRUDO::ParseTransactionText(const unsigned char* data, CK_ULONG length) {
  if (data == nullptr || length == 0) return false;
  transactionText.clear();
  // Lines are gathered apart, so a document that fails to parse leaves transactionText empty; null
  // or empty data return earlier and keep the previous text.
  std::string lines;
  if (!AppendTransactionLines(data, length, &lines)) return false;
  transactionText = lines;
  return true;
}
