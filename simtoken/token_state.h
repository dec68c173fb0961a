// What the simulated token keeps in flash: named byte strings in a state
// file that survives unplugging. A missing file is a factory-fresh token.
// The file holds one entry per line, "<name> <hex bytes>", and is replaced
// whole (written beside it, then renamed) on every change.
#ifndef VO_SIMTOKEN_TOKEN_STATE_H
#define VO_SIMTOKEN_TOKEN_STATE_H

#include <map>
#include <string>
#include <vector>

class CTokenState {
 public:
  using Bytes = std::vector<unsigned char>;

  // Reads the file; a missing file leaves the state empty (true), an
  // unreadable or damaged one answers false.
  bool Load(const std::string& path);
  bool Save() const;
  bool IsFresh() const { return fresh_; }

  bool Has(const std::string& name) const { return entries_.count(name) != 0; }
  Bytes Get(const std::string& name) const;
  // Names hold no blanks or line breaks; false when refused or not saved.
  bool Set(const std::string& name, const Bytes& value);
  bool Erase(const std::string& name);

 private:
  std::string path_;
  bool fresh_ = true;
  std::map<std::string, Bytes> entries_;
};

#endif
