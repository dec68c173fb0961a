// What the simulated token keeps in flash: named byte strings in a state
// file that survives unplugging. A missing file is a factory-fresh token.
// The file holds one entry per line, "<name> <hex bytes>".
//
// Its first line counts the entries, so that a file cut short shows.
//
// It holds the PINs and the private keys, so it is its user's alone: a
// file of the user's with mode 0600 in a directory of the user's alone
// (no link, no access for group or others); anything else is refused. It
// is replaced whole on every change: written to a file of a new random
// name that this makes beside it (never one somebody else made first),
// synced, and renamed into place, and the directory synced.
#ifndef VO_SIMTOKEN_TOKEN_STATE_H
#define VO_SIMTOKEN_TOKEN_STATE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

class CTokenState {
 public:
  using Bytes = std::vector<unsigned char>;

  // Several changes that reach the file together, in one save when the
  // outermost Change commits: a crash leaves all of them or none. Set and
  // Erase within it only change what is in memory. A Change that ends
  // without Commit is undone.
  class Change {
   public:
    explicit Change(CTokenState& state);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    // Saves, when this is the outermost Change; false when that failed.
    bool Commit();

   private:
    CTokenState& state_;
    std::map<std::string, Bytes> before_;
    bool open_ = true;
  };

  // Reads the file; a missing file leaves the state empty (true). False
  // for a damaged file, or a file or directory that is not the user's
  // alone; Error() then says why. Temporary files that a save cut short
  // by a crash left beside the state file are removed first.
  bool Load(const std::string& path);
  bool Save() const;
  bool IsFresh() const { return fresh_; }
  // The file was there but holds no whole state (empty, cut short,
  // damaged): Error() says where.
  bool IsDamaged() const { return damaged_; }
  // Why the last Load or Save failed, naming the file or directory.
  const std::string& Error() const { return error_; }
  // What the messages call the state file's directory (by default "the
  // state file's directory"): the directory has another role, such as the
  // bus directory that holds the state file by default.
  void NameDirectory(const std::string& name) { directoryName_ = name; }
  // Called with Error() whenever a save fails.
  void OnSaveFailure(std::function<void(const std::string&)> report) {
    saveFailure_ = std::move(report);
  }
  // The line of the file the entry was read from; 0 when it was not.
  int LineOf(const std::string& name) const;

  bool Has(const std::string& name) const { return entries_.count(name) != 0; }
  Bytes Get(const std::string& name) const;
  // Names hold no blanks or line breaks; false when refused or not saved.
  bool Set(const std::string& name, const Bytes& value);
  bool Erase(const std::string& name);

 private:
  // The directory of the state file opened, when it is the user's alone:
  // its descriptor, or -1 with error_ set.
  int OpenDirectory() const;
  bool Write() const;

  // Removes what earlier saves of this file left behind when they were
  // cut short: regular files of this user's named as its temporary files.
  void RemoveLeftovers(int directory) const;

  std::string path_;
  std::string directory_;
  std::string directoryName_ = "the state file's directory";
  std::string name_;
  bool fresh_ = true;
  bool damaged_ = false;
  int openChanges_ = 0;
  std::map<std::string, Bytes> entries_;
  std::map<std::string, int> lines_;
  mutable std::string error_;
  std::function<void(const std::string&)> saveFailure_;
};

// Two lower-case hexadecimal digits a byte, as the file holds them.
std::string LowerHex(const CTokenState::Bytes& bytes);

#endif
