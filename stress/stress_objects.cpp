/*
 * Makes the labels and values of the stress data objects, and later tells from label and value
 * alone whether an object is intact. The check covers the label too, so a value that ends up under
 * another label fails just as a truncated one does. Writing and checking share one hash helper,
 * which keeps both on the same layout.
 */
#include "stress_objects.h"

#include <openssl/evp.h>

#include <algorithm>

#include <cstdio>

namespace {

constexpr size_t kCheckLength = 32;
constexpr size_t kBodyMin = 16;
constexpr size_t kBodyMax = 100;

Bytes LabelledBodyCheck(const std::string& label, const unsigned char* body, size_t length) {
  Bytes input(label.begin(), label.end());
  // The zero byte separates the two: "a" with body "bc" hashes differently from "ab" with "c".
  input.push_back(0);
  input.insert(input.end(), body, body + length);
  return Sha256(input);
}

}  // namespace

Bytes Sha256(const Bytes& data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    return Bytes();
  digest.resize(length);
  return digest;
}

std::string StressObjectLabel(char role, int process, int thread, uint64_t number) {
  char label[64];
  snprintf(label, sizeof label, "st-%c-p%d-t%d-%llu", role, process, thread,
           static_cast<unsigned long long>(number));
  return label;
}

Bytes StressObjectValue(const std::string& label, std::mt19937_64& random) {
  // 16 + random() % 85 gives 16 to 100.
  const size_t length = kBodyMin + random() % (kBodyMax - kBodyMin + 1);
  Bytes value(length);
  for (unsigned char& byte : value) byte = static_cast<unsigned char>(random());
  Bytes check = LabelledBodyCheck(label, value.data(), value.size());
  value.insert(value.end(), check.begin(), check.end());
  return value;
}

bool IsStressObjectWhole(const std::string& label, const Bytes& value) {
  if (value.size() < kBodyMin + kCheckLength) return false;
  const size_t body = value.size() - kCheckLength;
  Bytes check = LabelledBodyCheck(label, value.data(), body);
  // A failed digest is empty, and std::equal on an empty range is true, hence the size test.
  return check.size() == kCheckLength &&
         std::equal(check.begin(), check.end(), value.begin() + body);
}
