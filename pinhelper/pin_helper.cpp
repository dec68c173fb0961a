/*
 * Turns a slot id and a status code into one dialogue with the user and delivers the outcome.
 * RunPinHelper parses the arguments, has the status mapped to a text and tries the askers in order
 * until one is available. For a locked PIN the user is only told and nothing is written; otherwise
 * the PIN, or the cancel answer, is enciphered and written into the slot's FIFO. The answer is
 * kept in strings with room reserved beforehand and is wiped after use.
 */
#include "pin_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "ipc_names.h"
#include "own_fifo.h"
#include "process_notify.h"

namespace {

bool ParseCode(const char* text, int32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long number = strtol(text, &end, 10);
  // The whole text must be a number: for "12x" the end pointer stops at the x and the code is
  // refused. errno is cleared first because strtol sets it on overflow but does not reset it on
  // success.
  if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<int32_t>(number);
  return true;
}

bool IsLocked(int32_t status) {
  return status == kHelperPinLocked || status == kHelperPinLockedUnread;
}

std::string Format(const char* format, int32_t value) {
  char text[160];
  snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

PinHelperRequest PinHelperRequestFor(int32_t slotId, int32_t status) {
  PinHelperRequest request;
  request.served = true;
  request.description = Format("PIN of the token in slot %d", slotId);
  if (status == kHelperAskPin) {
  } else if (status >= 1 && status <= kHelperTriesShownMax) {
    request.error = Format("Wrong PIN, %d tries left.", status);
  } else if (IsLocked(status)) {
    request.locked = true;
    request.description = Format("The PIN of the token in slot %d is locked.", slotId);
  } else if (status == kHelperPinLengthRange) {
    request.error = "The PIN's length is not allowed.";
  } else if (status == kHelperPinInvalid) {
    request.error = "The PIN is not valid.";
  } else {
    // A fresh request has served false, which takes back the flag and description set above for a
    // status that matches no case.
    request = PinHelperRequest();
  }
  return request;
}

namespace {

// With the error "Wrong PIN, 2 tries left." for slot 0 the line reads "Wrong PIN, 2 tries left.
// PIN of the token in slot 0: ".
std::string PromptLine(const PinHelperRequest& request) {
  if (request.locked) return request.description + "\n";
  return (request.error.empty() ? "" : request.error + " ") + request.description + ": ";
}

}  // namespace

std::string PinHelperPrompt(int32_t slotId, int32_t status) {
  const PinHelperRequest request = PinHelperRequestFor(slotId, status);
  return request.served ? PromptLine(request) : std::string();
}

CPinAsker::Result CPinentryAsker::Ask(const PinHelperRequest& request, std::string* pin) {
  switch (PinentryGetPin(settings_, request.description, "PIN:", request.error, pin)) {
    case PinentryOutcome::kAnswered:
      if (pin->size() > kPinHelperAnswerMax) {
        // The tail is wiped before the resize, which only shortens the string and would leave
        // those characters in its buffer.
        explicit_bzero(&(*pin)[kPinHelperAnswerMax], pin->size() - kPinHelperAnswerMax);
        pin->resize(kPinHelperAnswerMax);
      }
      return Result::kPin;
    case PinentryOutcome::kCancelled: return Result::kCancelled;
    case PinentryOutcome::kUnavailable: return Result::kUnavailable;
    case PinentryOutcome::kFailed: break;
  }
  return Result::kFailed;
}

CPinAsker::Result CPinentryAsker::Tell(const PinHelperRequest& request) {
  switch (PinentryMessage(settings_, request.description)) {
    case PinentryOutcome::kAnswered:
    // Closing the message by cancel still means that the user saw it, so both outcomes give kPin,
    // which here stands for "told".
    case PinentryOutcome::kCancelled: return Result::kPin;
    case PinentryOutcome::kUnavailable: return Result::kUnavailable;
    case PinentryOutcome::kFailed: break;
  }
  return Result::kFailed;
}

CPinAsker::Result CTerminalAsker::Ask(const PinHelperRequest& request, std::string* pin) {
  const bool terminal = isatty(input_) != 0;
  if (!terminal && !anyInput_) return Result::kUnavailable;
  fputs(PromptLine(request).c_str(), prompt_);
  fflush(prompt_);
  const bool complete = ReadPinLine(input_, pin);
  // With echo off the user's Enter does not show, so the line is ended here.
  if (terminal) fputc('\n', prompt_);
  return complete ? Result::kPin : Result::kCancelled;
}

CPinAsker::Result CTerminalAsker::Tell(const PinHelperRequest& request) {
  if (!anyInput_ && isatty(input_) == 0) return Result::kUnavailable;
  fputs(PromptLine(request).c_str(), prompt_);
  fflush(prompt_);
  return Result::kPin;
}

bool ReadPinLine(int fd, std::string* line) {
  line->clear();
  // Room for all of it up front, so no copy of the PIN is left behind.
  line->reserve(kPinHelperAnswerMax);
  struct termios saved;
  const bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input that was typed but not yet read, so earlier keystrokes do not
    // end up in the PIN.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  bool complete = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    // Surplus characters are still read up to the line feed, so they do not stay behind as input
    // for the next reader.
    if (line->size() < kPinHelperAnswerMax) line->push_back(c);
    c = 0;
  }
  if (terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  if (!complete) {
    explicit_bzero(&(*line)[0], line->size());
    line->clear();
  }
  return complete;
}

int WritePinAnswer(const std::string& fifoPath, const std::string& answer) {
  std::vector<unsigned char> message = EncipherHelperAnswer(answer);
  if (message.empty()) return EMSGSIZE;
  struct stat info;
  int rc = 0;
  // lstat describes the name itself, so a symbolic link is judged as a link and not by its target.
  if (lstat(fifoPath.c_str(), &info) != 0) {
    rc = errno;
  } else if (!IsPrivateFifo(info)) {
    rc = EPERM;
  } else {
    // Non-blocking: a FIFO nobody reads fails at once instead of waiting.
    const int fd = OpenPrivateFifoAt(fifoPath, O_WRONLY);
    if (fd < 0) {
      rc = errno;
    } else {
      const ssize_t n = WriteWithoutSigpipe(fd, message.data(), message.size());
      // errno is saved before close, which could change it. A short write leaves errno unset and
      // is reported as EIO, since part of an enciphered message is no answer.
      if (n < 0) rc = errno;
      else if (static_cast<size_t>(n) != message.size()) rc = EIO;
      close(fd);
    }
  }
  explicit_bzero(message.data(), message.size());
  return rc;
}

int RunPinHelper(int argc, char** argv, const std::vector<CPinAsker*>& askers, FILE* report) {
  int32_t slotId = 0;
  int32_t status = 0;
  PinHelperRequest request;
  if (argc == 3 && ParseCode(argv[1], &slotId) && slotId >= 0 && ParseCode(argv[2], &status))
    request = PinHelperRequestFor(slotId, status);
  // Bad arguments leave the request in its default state, so this one test covers them and unknown
  // status codes.
  if (!request.served) {
    fprintf(report, "usage: %s SLOT STATUS\n", argc > 0 ? argv[0] : "vo_pinhelper");
    return 2;
  }
  // Stays in force when the list of askers is empty, which then ends as "nobody could be asked".
  CPinAsker::Result result = CPinAsker::Result::kUnavailable;
  // Nobody waits for an answer once the PIN is locked.
  if (request.locked) {
    for (CPinAsker* asker : askers)
      if ((result = asker->Tell(request)) != CPinAsker::Result::kUnavailable) break;
    return result == CPinAsker::Result::kPin ? 0 : 1;
  }

  std::string answer;
  // Room is made while the string is empty, so an answer within the limit does not move to a new
  // buffer and leave a copy in the old one.
  answer.reserve(kPinHelperAnswerMax + 1);
  for (CPinAsker* asker : askers)
    if ((result = asker->Ask(request, &answer)) != CPinAsker::Result::kUnavailable) break;
  // A cancel is delivered like a PIN, so the program ends with status 0 once it has been handed
  // over.
  if (result == CPinAsker::Result::kCancelled) answer = kHelperCancelAnswer;
  if (result == CPinAsker::Result::kUnavailable || result == CPinAsker::Result::kFailed) {
    fprintf(report, "%s\n",
            result == CPinAsker::Result::kUnavailable
                ? "Nobody could be asked for the PIN: no pinentry program and no terminal."
                : "pinentry could not ask for the PIN.");
    return 1;
  }
  const int rc = WritePinAnswer(HelperFifoPath(static_cast<unsigned long>(slotId)), answer);
  explicit_bzero(&answer[0], answer.size());
  if (rc != 0) {
    fprintf(report, "The answer could not be handed to the module: %s\n", strerror(rc));
    return 1;
  }
  return 0;
}
