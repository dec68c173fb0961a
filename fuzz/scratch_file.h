// A file of the fuzz input's bytes for the parsers that read files: one
// private directory per process under $TMPDIR, removed when the process
// ends normally.
#ifndef VO_FUZZ_SCRATCH_FILE_H
#define VO_FUZZ_SCRATCH_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

// The path of a file named so in the scratch directory, holding the bytes.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);
// The path of a file in that directory, and the directory.
std::string ScratchPath(const std::string& name);
std::string ScratchDirectory();

#endif
