// Runs a program to its end, as a user or a script would: with the test's
// environment where the given entries replace or remove variables, its
// standard output and standard error caught.
#ifndef BRISKO_KEYDESK_TEST_PROGRAM_RUN_H
#define BRISKO_KEYDESK_TEST_PROGRAM_RUN_H

#include <map>
#include <string>
#include <vector>

struct ProgramResult {
  int status = -1;  // the wait status; -1 when it could not be run or did not end
  std::string output;
  std::string errors;
  bool Exited(int code) const;
};

// changes: NAME to value; an empty value removes the variable.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& changes, int timeoutMs);

#endif
