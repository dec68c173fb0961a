// The PIN helper program: the module's stand-in for the platform's helper
// application. Started by the module with the slot id and a status code,
// it asks the user for the PIN (through pinentry, or on its terminal) and
// writes the enciphered answer into the slot's FIFO, where the module
// reads it. A cancel by the user is answered as such.
#ifndef VO_PINHELPER_PIN_HELPER_H
#define VO_PINHELPER_PIN_HELPER_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "helper_message.h"
#include "pinentry_client.h"

// The longest answer that one message carries.
constexpr size_t kPinHelperAnswerMax = kHelperMessageMax / kHelperBlockSize * kHelperBlockSize - 1;

// What the user is told for a status code.
struct PinHelperRequest {
  bool served = false;  // a status code the program serves
  bool locked = false;  // nothing is asked: the user is only told
  std::string error;    // what was wrong with the last PIN, or empty
  std::string description;  // what is asked for, or that the PIN is locked
};
PinHelperRequest PinHelperRequestFor(int32_t slotId, int32_t status);

// The same as one line on a terminal; empty for a code the program does
// not serve.
std::string PinHelperPrompt(int32_t slotId, int32_t status);

// One way of asking the user.
class CPinAsker {
 public:
  enum class Result { kPin, kCancelled, kUnavailable, kFailed };
  virtual ~CPinAsker() = default;
  virtual Result Ask(const PinHelperRequest& request, std::string* pin) = 0;
  virtual Result Tell(const PinHelperRequest& request) = 0;
};

// Through pinentry; a PIN longer than one answer carries is cut there, as
// the terminal does.
class CPinentryAsker : public CPinAsker {
 public:
  explicit CPinentryAsker(PinentrySettings settings) : settings_(std::move(settings)) {}
  Result Ask(const PinHelperRequest& request, std::string* pin) override;
  Result Tell(const PinHelperRequest& request) override;

 private:
  PinentrySettings settings_;
};

// On a terminal: the prompt to `prompt`, the PIN read from `input`; end of
// input cancels. Unless `anyInput`, an input that is no terminal is
// unavailable, so that what a host pipes into its standard input is never
// taken for a PIN.
class CTerminalAsker : public CPinAsker {
 public:
  CTerminalAsker(int input, FILE* prompt, bool anyInput)
      : input_(input), prompt_(prompt), anyInput_(anyInput) {}
  Result Ask(const PinHelperRequest& request, std::string* pin) override;
  Result Tell(const PinHelperRequest& request) override;

 private:
  int input_;
  FILE* prompt_;
  bool anyInput_;
};

// One line from the descriptor, without its line feed and without echo when
// it is a terminal; characters past kPinHelperAnswerMax are dropped. False
// at end of input before a line feed.
bool ReadPinLine(int fd, std::string* line);

// Hands one answer to the module through the FIFO: 0, or an errno value
// (EPERM when the FIFO is not this user's alone, ENXIO when nobody reads it).
int WritePinAnswer(const std::string& fifoPath, const std::string& answer);

// The program: argv[1] slot id, argv[2] status code. The askers are tried
// in turn until one is available; what goes wrong is told on `report`.
// Exit status 0 when the answer was handed over (or, for a locked PIN, the
// user told), 1 when nobody could be asked or the answer not handed over,
// 2 for bad arguments.
int RunPinHelper(int argc, char** argv, const std::vector<CPinAsker*>& askers, FILE* report);

#endif
