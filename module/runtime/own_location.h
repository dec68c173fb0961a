// Where installed code finds the programs and files that come with it:
// beside the shared library or program that holds the code, so that the
// system works wherever it was installed (any prefix, or a tree moved as a
// whole).
#ifndef VO_RUNTIME_OWN_LOCATION_H
#define VO_RUNTIME_OWN_LOCATION_H

#include <string>

// The real directory of the shared library or program whose code holds the
// address, and whether it is the program itself; false when unknown.
bool LocateObject(const void* address, std::string* directory, bool* isProgram);

// A path relative to that directory; an absolute path stands as it is.
// Empty when the object cannot be located. Code built into both a library
// and a program gives the path as seen from each.
std::string PathBesideObject(const void* address, const std::string& relative);
std::string PathBesideObject(const void* address, const std::string& fromLibrary,
                             const std::string& fromProgram);

#endif
