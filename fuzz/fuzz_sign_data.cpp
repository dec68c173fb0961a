// Documents an application hands over for signing: the SignData document
// the token shows and signs after its button, and the T/D/M/k/v
// transaction text of the display, both read through the XML adapter.
#include <string>

#include "fuzz_input.h"
#include "sign_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool document = IsSignDataDocument(data, size);
  std::string text;
  // What is signed as a document always has a display text, and only that.
  FUZZ_CHECK(SignDataDisplayText(data, size, &text) == document);
  std::string lines;
  AppendTransactionLines(data, size, &lines);
  return 0;
}
