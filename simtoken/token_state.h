// What the simulated token keeps in flash: named byte strings in a state
// file that survives unplugging. A missing file is a factory-fresh token.
// The file holds one entry per line, "<name> <hex bytes>".
//
// It holds the PINs and the private keys, so it is its user's alone: a
// file of the user's with mode 0600 in a directory of the user's alone
// (no link, no access for group or others); anything else is refused. It
// is replaced whole on every change: written to a file of a new random
// name that this makes beside it (never one somebody else made first),
// synced, and renamed into place, and the directory synced.
#ifndef VO_SIMTOKEN_TOKEN_STATE_H
#define VO_SIMTOKEN_TOKEN_STATE_H

#include <map>
#include <string>
#include <vector>

class CTokenState {
 public:
  using Bytes = std::vector<unsigned char>;

  // Reads the file; a missing file leaves the state empty (true). False
  // for a damaged file, or a file or directory that is not the user's
  // alone; Error() then says why.
  bool Load(const std::string& path);
  bool Save() const;
  bool IsFresh() const { return fresh_; }
  // Why the last Load or Save failed, naming the file or directory.
  const std::string& Error() const { return error_; }

  bool Has(const std::string& name) const { return entries_.count(name) != 0; }
  Bytes Get(const std::string& name) const;
  // Names hold no blanks or line breaks; false when refused or not saved.
  bool Set(const std::string& name, const Bytes& value);
  bool Erase(const std::string& name);

 private:
  // The directory of the state file opened, when it is the user's alone:
  // its descriptor, or -1 with error_ set.
  int OpenDirectory() const;

  std::string path_;
  std::string directory_;
  std::string name_;
  bool fresh_ = true;
  std::map<std::string, Bytes> entries_;
  mutable std::string error_;
};

#endif
