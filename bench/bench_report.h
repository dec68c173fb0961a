// The benchmark's results: one row per measured quantity, a value for our
// module and one for the peer module, printed as a table with the ratio.
#ifndef VO_BENCH_BENCH_REPORT_H
#define VO_BENCH_BENCH_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

enum class Unit { kNanoseconds, kCount, kPerSecond };

struct Measured {
  bool has = false;
  double value = 0;
  std::string note;  // why there is no value
};

struct ReportRow {
  std::string title;
  Unit unit;
  Measured ours, peer;
};

// Which module a value belongs to.
enum class Side { kOurs, kPeer };

class CReport {
 public:
  // Rows appear in the order they are first named.
  void Set(Side side, const std::string& title, Unit unit, double value);
  void NotApplicable(Side side, const std::string& title, Unit unit, const std::string& note);
  void SetInitialize(Side side, double ns) { (side == Side::kOurs ? oursInit_ : peerInit_) = ns; }

  void Print(FILE* out, const std::string& oursName, const std::string& peerName,
             bool withPeer) const;

 private:
  ReportRow& Row(const std::string& title, Unit unit);

  std::vector<ReportRow> rows_;
  double oursInit_ = -1, peerInit_ = -1;
};

// "33.1 µs", "2.61 ms"; "57.1k/s"; "12.5".
std::string FormatValue(Unit unit, double value);
// The median; the samples are reordered.
double Median(std::vector<double>* samples);

#endif
