// Transaction documents: recognising a SignData document, which the token
// shows on its display and signs only after its button is pressed, and the
// display texts built from transaction documents.
#ifndef VO_DEVICE_SIGN_DATA_H
#define VO_DEVICE_SIGN_DATA_H

#include <string>

#include "vo_cryptoki.h"
#include "xml_tree.h"

// What ParseDocument is asked to recognise.
constexpr int kDocumentTransactionText = 1;
constexpr int kDocumentSignData = 2;

// True for well-formed XML whose root element is named exactly "SignData";
// any malformed input answers false.
bool IsSignDataDocument(const unsigned char* data, CK_ULONG length);

// Appends the display text of a node and of everything below it: inside a
// "Fields" element one "<name><value>\n" line per named field, elsewhere
// "<name>\r\n" per named element.
void WalkSignDataFields(const XmlNode* node, bool fields, std::string* text);

// The display text of a whole SignData document; false when the data are
// not one (text untouched).
bool SignDataDisplayText(const unsigned char* data, CK_ULONG length, std::string* text);

// The lines of a T/D/M/k/v transaction text, one per "M" element, appended
// to *text; false for malformed input.
bool AppendTransactionLines(const unsigned char* data, CK_ULONG length, std::string* text);

#endif
