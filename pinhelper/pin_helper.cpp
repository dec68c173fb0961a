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
  if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<int32_t>(number);
  return true;
}

bool IsLocked(int32_t status) {
  return status == kHelperPinLocked || status == kHelperPinLockedUnread;
}

std::string Format(const char* format, int32_t first, int32_t second = 0) {
  char text[160];
  snprintf(text, sizeof text, format, first, second);
  return text;
}

}  // namespace

std::string PinHelperPrompt(int32_t slotId, int32_t status) {
  if (status == kHelperAskPin) return Format("PIN of the token in slot %d: ", slotId);
  if (status >= 1 && status <= kHelperTriesShownMax)
    return Format("Wrong PIN, %d tries left. PIN of the token in slot %d: ", status, slotId);
  if (IsLocked(status)) return Format("The PIN of the token in slot %d is locked.\n", slotId);
  if (status == kHelperPinLengthRange)
    return Format("The PIN's length is not allowed. PIN of the token in slot %d: ", slotId);
  if (status == kHelperPinInvalid)
    return Format("The PIN is not valid. PIN of the token in slot %d: ", slotId);
  return std::string();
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
      if (n < 0) rc = errno;
      else if (static_cast<size_t>(n) != message.size()) rc = EIO;
      close(fd);
    }
  }
  explicit_bzero(message.data(), message.size());
  return rc;
}

int RunPinHelper(int argc, char** argv, int input, FILE* prompt) {
  int32_t slotId = 0;
  int32_t status = 0;
  if (argc != 3 || !ParseCode(argv[1], &slotId) || slotId < 0 || !ParseCode(argv[2], &status) ||
      PinHelperPrompt(slotId, status).empty()) {
    fprintf(prompt, "usage: %s SLOT STATUS\n", argc > 0 ? argv[0] : "vo_pinhelper");
    return 2;
  }
  fputs(PinHelperPrompt(slotId, status).c_str(), prompt);
  fflush(prompt);
  // Nobody waits for an answer once the PIN is locked.
  if (IsLocked(status)) return 0;

  std::string answer;
  if (!ReadPinLine(input, &answer)) answer = kHelperCancelAnswer;
  if (isatty(input)) fputc('\n', prompt);
  const int rc = WritePinAnswer(HelperFifoPath(static_cast<unsigned long>(slotId)), answer);
  explicit_bzero(&answer[0], answer.size());
  if (rc != 0) {
    fprintf(prompt, "The answer could not be handed to the module: %s\n", strerror(rc));
    return 1;
  }
  return 0;
}
