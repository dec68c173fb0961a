// The data objects the stress run writes: each carries its own check, so
// that whoever reads one later knows whether it was written whole.
//
// CKA_LABEL   "st-<role>-p<process>-t<thread>-<number>", unique in a run
// CKA_VALUE   body (16 to 100 random bytes), then SHA-256 of label and body
// CKA_APPLICATION "vo-stress"
#ifndef VO_STRESS_STRESS_OBJECTS_H
#define VO_STRESS_STRESS_OBJECTS_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

constexpr char kStressApplication[] = "vo-stress";
constexpr size_t kStressValueMax = 100 + 32;

std::string StressObjectLabel(char role, int process, int thread, uint64_t number);
Bytes StressObjectValue(const std::string& label, std::mt19937_64& random);
// The value is the one written under this label: body and check agree.
bool IsStressObjectWhole(const std::string& label, const Bytes& value);

Bytes Sha256(const Bytes& data);

#endif
