// A number all processes share by name, in a small segment of its own:
// once open, reading and writing it make no system call. It outlives the
// processes, as the locks do, and starts at 0.
#ifndef VO_RUNTIME_PROCESS_VALUE_H
#define VO_RUNTIME_PROCESS_VALUE_H

#include <cstdint>
#include <string>

struct NamedSegment;

class CProcessValue {
 public:
  CProcessValue();
  ~CProcessValue();
  CProcessValue(const CProcessValue&) = delete;
  CProcessValue& operator=(const CProcessValue&) = delete;

  // Opens the value of that name, making it when nobody has yet: 0, or the
  // code of the step that failed (3 for one that is not this user's own).
  int OpenOrCreate(const std::string& name);
  bool IsOpen() const { return segment_ != nullptr; }
  uint32_t Get() const;        // 0 while not open
  void Set(uint32_t value);    // nothing while not open

 private:
  NamedSegment* segment_;
};

#endif
