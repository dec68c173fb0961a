// Asking the user through pinentry, the standard program that asks for a
// PIN in a window of its own, or on a terminal where no display exists,
// over its Assuan protocol: one command per line, answered by data lines
// ("D"), status and comment lines, and "OK" or "ERR <code> <text>".
#ifndef VO_PINHELPER_PINENTRY_CLIENT_H
#define VO_PINHELPER_PINENTRY_CLIENT_H

#include <string>

struct PinentrySettings {
  // Looked for on PATH when it holds no '/'.
  std::string program = "pinentry";
  // Where a terminal pinentry draws (its own standard input is our pipe),
  // and the terminal's type and character set; empty ones are not sent.
  std::string ttyName;
  std::string ttyType;
  std::string lcCtype;
};

// pinentry from PATH (the user's choice among Debian's pinentry programs
// is the "pinentry" alternative); the terminal on this process's standard
// input, if it is one, with $TERM; the character set of the locale
// variables.
PinentrySettings PinentrySettingsFromEnvironment();

enum class PinentryOutcome {
  kAnswered,     // the PIN was entered, or the message seen
  kCancelled,    // the user cancelled
  kUnavailable,  // no pinentry program could be started
  kFailed,       // it started but could not ask (no display, no terminal)
};

// GETPIN after SETDESC, SETPROMPT and, when not empty, SETERROR. *pin is
// filled only when the PIN was entered; the bytes read are wiped.
PinentryOutcome PinentryGetPin(const PinentrySettings& settings, const std::string& description,
                               const std::string& prompt, const std::string& error,
                               std::string* pin);

// MESSAGE: the text with an OK button only.
PinentryOutcome PinentryMessage(const PinentrySettings& settings, const std::string& text);

// Assuan's escaping of a parameter: '%', CR and LF as %XX.
std::string AssuanEscape(const std::string& text);
// Appends the data from that offset on, unescaped; false for a broken
// escape.
bool AssuanUnescape(const std::string& data, std::string* out, size_t from = 0);

#endif
