// Shared pieces of the PIN dialog tests: a callback that records what it was
// handed, and a resources directory of the test's own.
#ifndef VO_PANELKIT_TEST_PIN_TEST_SUPPORT_H
#define VO_PANELKIT_TEST_PIN_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_views.h"
#include "ipc_sandbox.h"
#include "panel_resources.h"

constexpr size_t kModuleBufferSize = 31;
constexpr unsigned char kUntouched = 0xEE;

// What a PIN callback saw, one entry per call.
struct CallbackLog {
  struct Call {
    std::vector<unsigned char> first;   // the whole first (or only) buffer
    std::vector<unsigned char> second;  // the new-PIN buffer of a change
    uint64_t length;
  };
  std::vector<Call> calls;
  std::function<void()> reaction;  // what the caller does next (close, alert)
};

inline std::vector<unsigned char> Buffer() {
  return std::vector<unsigned char>(kModuleBufferSize, kUntouched);
}

// The PIN's bytes followed by untouched bytes: no terminator, nothing beyond.
inline std::vector<unsigned char> Filled(const std::string& pin) {
  std::vector<unsigned char> expected = Buffer();
  std::copy(pin.begin(), pin.end(), expected.begin());
  return expected;
}

inline std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Points the framework at a scratch resources directory for one test.
class ScratchResources {
 public:
  ScratchResources() { SetPanelResourcesDirectory(sandbox_.Directory()); }
  ~ScratchResources() { SetPanelResourcesDirectory(""); }
  void Write(const std::string& name, const std::string& contents) {
    std::ofstream(sandbox_.Directory() + "/" + name, std::ios::binary) << contents;
  }
  void WriteLanguage(const std::string& strings) {
    Write("vocsp_2052.lng", "[settings]\nCodePage=2052\nLanguage=Test\n[strings]\n" + strings);
  }
  const std::string& Directory() const { return sandbox_.Directory(); }

 private:
  IpcSandbox sandbox_;
};

// A PIN dialog on a recording fake window, with the shipped resources.
template <class Controller>
class PinDialogFixture : public ::testing::Test {
 protected:
  PinDialogFixture() {
    SetPanelResourcesDirectory(ShippedResources());
    view_.Attach(&dialog_);
  }
  ~PinDialogFixture() override { SetPanelResourcesDirectory(""); }

  // Runs the dialog with what the user does while it is open.
  int64_t Run(std::function<void()> actions, int64_t language = 1033) {
    view_.modalScript = std::move(actions);
    return dialog_.rezaZU(language);
  }
  // The user clicks into the field and types.
  void Enter(PinField field, const std::string& characters) {
    view_.MakeFirstResponder(field);
    view_.UserTypes(field, characters);
  }

  FakePinDialogView view_;
  Controller dialog_{&view_};
};

#endif
