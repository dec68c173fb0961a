// The token's answers, from the USB transfers up: the transport's
// wrappers, the command channel's unwrapping, the status words and answer
// chains, and what every command the module sends makes of its answer
// (device information, file reads, PIN, key and signing answers, the
// transport key, the button's state). The input is a token script (see
// token_script.h): an operation and the transfers the token sends.
#include <memory>

#include "token_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TokenScript script = TokenScript::Decode(data, size);
  FakeTokenOwner owner;
  CLocalDevice device(&owner, "00000001");
  ApplyScriptSetup(device, script.setup);
  device.SetUsbInterface(std::unique_ptr<CUsbInterface>(
      new CScriptedInterface(std::move(script.transfers), &device)));
  RunTokenOperation(device, owner, script.operation);
  return 0;
}
