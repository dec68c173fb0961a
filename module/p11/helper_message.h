// What passes between the module and the outside helper application that
// asks the user for the PIN: the program's command line (slot id, status
// code) and its answers, each one read from the slot's FIFO, whole 8-byte
// blocks of three-key triple DES (EDE, ECB) over the answer and its NUL.
#ifndef VO_P11_HELPER_MESSAGE_H
#define VO_P11_HELPER_MESSAGE_H

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t kHelperKeySize = 24;
extern const unsigned char kHelperMessageKey[kHelperKeySize];

constexpr size_t kHelperBlockSize = 8;
// One read of the FIFO is one message.
constexpr size_t kHelperMessageMax = 100;
// The answer buffer: a PIN of at most 19 characters and its NUL.
constexpr size_t kHelperAnswerSize = 20;
constexpr char kHelperCancelAnswer[] = "0xcancel";

// Status codes, the program's second argument.
constexpr int kHelperAskPin = 2052;
constexpr int kHelperTriesShownMax = 15;  // 1 to 15: the PIN was wrong, this many tries left
constexpr int kHelperPinLocked = 2048;
constexpr int kHelperPinLockedUnread = 2049;  // locked, or the tries could not be read
constexpr int kHelperPinLengthRange = 2050;
constexpr int kHelperPinInvalid = 2051;

// What one deciphered message says: the user cancelled, a PIN of *length
// bytes (below kHelperAnswerSize), or an answer too long to be a PIN. The
// answer ends at its NUL, or with the deciphered bytes.
enum class HelperAnswer { kCancel, kPin, kTooLong };
HelperAnswer ClassifyHelperAnswer(const unsigned char* plain, size_t deciphered, size_t* length);

// The message that carries an answer: the answer, its NUL and zeros up to
// the next whole block, enciphered. Empty when it would not fit one read.
std::vector<unsigned char> EncipherHelperAnswer(const std::string& answer);

#endif
