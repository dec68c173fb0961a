// A caller of the PIN exports for the tests: its callbacks record what they
// were handed (on which thread, into which buffers) and then do what the
// test scripted (alert, close, a nested request).
#ifndef VO_PANELKIT_TEST_CALLER_SCRIPT_H
#define VO_PANELKIT_TEST_CALLER_SCRIPT_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

constexpr int kWaitMs = 20000;
constexpr unsigned char kUntouched = 0xEE;
constexpr size_t kModuleBufferSize = 31;

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text.empty() ? "-" : text;
}

// What the caller's PIN callback saw and does.
struct CallerScript {
  std::function<void()> onPin;
  std::vector<std::string> pins;
  std::vector<std::string> newPins;
  std::vector<uint64_t> lengths;
  std::thread::id thread;
  unsigned char first[kModuleBufferSize];
  unsigned char second[kModuleBufferSize];
  CallerScript() {
    std::fill(first, first + kModuleBufferSize, kUntouched);
    std::fill(second, second + kModuleBufferSize, kUntouched);
  }
  static int64_t Verify(void* args, unsigned char* pin, uint64_t length) {
    auto* script = static_cast<CallerScript*>(args);
    script->thread = std::this_thread::get_id();
    script->pins.emplace_back(reinterpret_cast<char*>(pin), length);
    script->lengths.push_back(length);
    if (script->onPin) script->onPin();
    return 0;
  }
  static int64_t Change(void* args, unsigned char* oldPin, unsigned char* newPin) {
    auto* script = static_cast<CallerScript*>(args);
    script->thread = std::this_thread::get_id();
    script->pins.push_back(UpToUntouched(oldPin));
    script->newPins.push_back(UpToUntouched(newPin));
    if (script->onPin) script->onPin();
    return 0;
  }
  static std::string UpToUntouched(const unsigned char* buffer) {
    size_t length = 0;
    while (length < kModuleBufferSize && buffer[length] != kUntouched) ++length;
    return std::string(reinterpret_cast<const char*>(buffer), length);
  }
};

template <class F>
auto Async(F work) {
  return std::async(std::launch::async, std::move(work));
}

#endif
