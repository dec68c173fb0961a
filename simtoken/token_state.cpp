#include "token_state.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

bool ParseHex(const std::string& text, CTokenState::Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (sscanf(text.c_str() + i, "%2x", &value) != 1 || !isxdigit(text[i]) ||
        !isxdigit(text[i + 1]))
      return false;
    out->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

bool CTokenState::Load(const std::string& path) {
  path_ = path;
  entries_.clear();
  std::ifstream in(path);
  if (!in) {
    fresh_ = true;
    return true;
  }
  fresh_ = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    Bytes value;
    if (!ValidName(name) || !ParseHex(hex, &value)) return false;
    entries_[name] = value;
  }
  return true;
}

bool CTokenState::Save() const {
  if (path_.empty()) return false;
  std::string temporary = path_ + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return false;
    static const char kDigits[] = "0123456789abcdef";
    for (const auto& entry : entries_) {
      out << entry.first << ' ';
      for (unsigned char b : entry.second) out << kDigits[b >> 4] << kDigits[b & 15];
      out << '\n';
    }
    out.flush();
    if (!out) return false;
  }
  return rename(temporary.c_str(), path_.c_str()) == 0;
}

CTokenState::Bytes CTokenState::Get(const std::string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? Bytes() : found->second;
}

bool CTokenState::Set(const std::string& name, const Bytes& value) {
  if (!ValidName(name)) return false;
  entries_[name] = value;
  return Save();
}

bool CTokenState::Erase(const std::string& name) {
  entries_.erase(name);
  return Save();
}
