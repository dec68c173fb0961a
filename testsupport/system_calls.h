// Counts the system calls a piece of code really makes: the code runs in a
// forked child that this process traces, and it marks where each stretch
// to be counted begins and ends.
#ifndef VO_TESTSUPPORT_SYSTEM_CALLS_H
#define VO_TESTSUPPORT_SYSTEM_CALLS_H

#include <functional>
#include <vector>

// Runs body in a forked child traced by this process. The system calls the
// child made between each two of its marks, in order; empty when body
// answered false or the trace failed. The child ends with _exit, so body
// must leave nothing to clean up in this process.
std::vector<long> SystemCallsBetweenMarks(const std::function<bool()>& body);

// The same, with the numbers of the calls of each stretch in the order
// they were made.
std::vector<std::vector<long>> SystemCallNumbersBetweenMarks(const std::function<bool()>& body);

// In body: ends the stretch counted so far and begins the next.
void MarkSystemCalls();

#endif
