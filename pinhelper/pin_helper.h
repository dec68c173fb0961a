// The PIN helper program: the module's stand-in for the platform's helper
// application. Started by the module with the slot id and a status code, it
// tells the user why it asks, reads the PIN on its terminal and writes the
// enciphered answer into the slot's FIFO, where the module reads it. End
// of input answers that the user cancelled.
#ifndef VO_PINHELPER_PIN_HELPER_H
#define VO_PINHELPER_PIN_HELPER_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "helper_message.h"

// The longest answer that one message carries.
constexpr size_t kPinHelperAnswerMax = kHelperMessageMax / kHelperBlockSize * kHelperBlockSize - 1;

// What the user is told for a status code; empty for a code the program
// does not serve.
std::string PinHelperPrompt(int32_t slotId, int32_t status);

// One line from the descriptor, without its line feed and without echo when
// it is a terminal; characters past kPinHelperAnswerMax are dropped. False
// at end of input before a line feed.
bool ReadPinLine(int fd, std::string* line);

// Hands one answer to the module through the FIFO: 0, or an errno value
// (EPERM when the FIFO is not this user's alone, ENXIO when nobody reads it).
int WritePinAnswer(const std::string& fifoPath, const std::string& answer);

// The program: argv[1] slot id, argv[2] status code; the prompt goes to
// `prompt`, the PIN is read from `input`. Exit status 0 when the answer was
// handed over (or, for a locked PIN, the user told), 1 when it could not
// be, 2 for bad arguments.
int RunPinHelper(int argc, char** argv, int input, FILE* prompt);

#endif
