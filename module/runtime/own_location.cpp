/*
 * Asks the dynamic linker which loaded object holds an address, resolves that object's file to its
 * real path and joins relative paths to its directory.
 */
#include "own_location.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

namespace {

std::string RealPath(const char* path) {
  // Given a null buffer, realpath allocates the result, so it is freed once copied.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  free(resolved);
  return out;
}

}  // namespace

bool LocateObject(const void* address, std::string* directory, bool* isProgram) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr)
    return false;
  // The program's own entry has no name.
  const bool program = map->l_name == nullptr || map->l_name[0] == '\0';
  const std::string file = RealPath(program ? "/proc/self/exe" : map->l_name);
  const size_t slash = file.rfind('/');
  // A failed RealPath gives an empty string, which has no slash either, so it ends here with both
  // outputs untouched.
  if (slash == std::string::npos) return false;
  *directory = slash == 0 ? std::string("/") : file.substr(0, slash);
  *isProgram = program;
  return true;
}

std::string PathBesideObject(const void* address, const std::string& fromLibrary,
                             const std::string& fromProgram) {
  std::string directory;
  bool program = false;
  // This comes before the test for an absolute path, so even that yields empty when the object is
  // not located.
  if (!LocateObject(address, &directory, &program)) return std::string();
  const std::string& relative = program ? fromProgram : fromLibrary;
  if (!relative.empty() && relative[0] == '/') return relative;
  // In the root directory "a/b" becomes "/a/b", not "//a/b".
  return directory == "/" ? "/" + relative : directory + "/" + relative;
}

std::string PathBesideObject(const void* address, const std::string& relative) {
  return PathBesideObject(address, relative, relative);
}
