#include "scratch_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "ipc_sandbox.h"

namespace {

std::string* g_directory = nullptr;

void RemoveDirectory() {
  if (g_directory == nullptr) return;
  RemoveTree(*g_directory);
}

const std::string& Directory() {
  if (g_directory == nullptr) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/vo-fuzz-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_directory = new std::string(path.data());
    atexit(RemoveDirectory);
  }
  return *g_directory;
}

}  // namespace

std::string ScratchDirectory() { return Directory(); }

std::string ScratchPath(const std::string& name) { return Directory() + "/" + name; }

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchPath(name);
  // A new file each time: a file cut short and written again is flushed to
  // the disk when it is closed, which would make the run crawl.
  unlink(path.c_str());
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  if (size != 0) fwrite(data, 1, size, out);
  fclose(out);
  return path;
}
