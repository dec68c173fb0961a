/*
 * Collects measured values into titled rows, one cell per module, and prints them as a Markdown
 * table. Values are stored raw, as nanoseconds, rates or plain counts, and scaled to a readable
 * unit when printed. Setting a value or a note first finds or creates its row by title, so both
 * modules land on the same line if they use the same title.
 */
#include "bench_report.h"

#include <algorithm>

namespace {

std::string Format(const char* pattern, double value, const char* suffix) {
  char text[64];
  // Three significant digits are all a median of a loaded machine carries.
  const char* precision = value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f";
  snprintf(text, sizeof text, precision, value);
  char out[96];
  snprintf(out, sizeof out, pattern, text, suffix);
  return out;
}

std::string Cell(const Measured& measured, Unit unit) {
  return measured.has ? FormatValue(unit, measured.value) : measured.note;
}

}  // namespace

std::string FormatValue(Unit unit, double value) {
  // Below each limit the value keeps the smaller unit: 2610000 ns is under 1e9, is divided by 1e6
  // and gives "2.61 ms".
  switch (unit) {
    case Unit::kNanoseconds:
      if (value < 1e3) return Format("%s %s", value, "ns");
      if (value < 1e6) return Format("%s %s", value / 1e3, "µs");
      if (value < 1e9) return Format("%s %s", value / 1e6, "ms");
      return Format("%s %s", value / 1e9, "s");
    case Unit::kPerSecond:
      if (value < 1e3) return Format("%s%s", value, "/s");
      if (value < 1e6) return Format("%s%s", value / 1e3, "k/s");
      return Format("%s%s", value / 1e6, "M/s");
    case Unit::kCount:
      return Format("%s%s", value, "");
  }
  return "";
}

// Sorts in place. An even count averages the middle two, so 4, 1, 3, 2 gives 2.5; no samples give
// 0.
double Median(std::vector<double>* samples) {
  if (samples->empty()) return 0;
  std::sort(samples->begin(), samples->end());
  size_t n = samples->size();
  return n % 2 == 1 ? (*samples)[n / 2] : ((*samples)[n / 2 - 1] + (*samples)[n / 2]) / 2;
}

// A later push_back may move the rows, so callers use the reference at once. An existing row keeps
// the unit it was created with.
ReportRow& CReport::Row(const std::string& title, Unit unit) {
  for (ReportRow& row : rows_)
    if (row.title == title) return row;
  rows_.push_back(ReportRow{title, unit, Measured(), Measured()});
  return rows_.back();
}

void CReport::Set(Side side, const std::string& title, Unit unit, double value) {
  ReportRow& row = Row(title, unit);
  Measured& measured = side == Side::kOurs ? row.ours : row.peer;
  measured.has = true;
  measured.value = value;
}

void CReport::NotApplicable(Side side, const std::string& title, Unit unit,
                            const std::string& note) {
  ReportRow& row = Row(title, unit);
  Measured& measured = side == Side::kOurs ? row.ours : row.peer;
  measured.has = false;
  measured.note = note;
}

void CReport::Print(FILE* out, const std::string& oursName, const std::string& peerName,
                    bool withPeer) const {
  if (withPeer) {
    fprintf(out, "| operation (median) | %s | %s | ratio %s / %s |\n|---|---|---|---|\n",
            oursName.c_str(), peerName.c_str(), oursName.c_str(), peerName.c_str());
  } else {
    fprintf(out, "| operation (median) | %s |\n|---|---|\n", oursName.c_str());
  }
  for (const ReportRow& row : rows_) {
    std::string ours = Cell(row.ours, row.unit);
    if (!withPeer) {
      fprintf(out, "| %s | %s |\n", row.title.c_str(), ours.c_str());
      continue;
    }
    std::string ratio;
    // The ratio stays blank when a side has no value or the peer's is 0, which also avoids
    // dividing by zero.
    if (row.ours.has && row.peer.has && row.peer.value > 0)
      ratio = FormatValue(Unit::kCount, row.ours.value / row.peer.value);
    fprintf(out, "| %s | %s | %s | %s |\n", row.title.c_str(), ours.c_str(),
            Cell(row.peer, row.unit).c_str(), ratio.c_str());
  }
  if (withPeer)
    fprintf(out, "\nTimes: a ratio below 1 is faster than %s. Operations per second: a ratio "
                 "above 1 is faster.\n",
            peerName.c_str());
  fprintf(out, "\nC_Initialize, apart from the table (once per process):\n");
  // The times start at -1, so a module that was never initialized gets no line.
  if (oursInit_ >= 0)
    fprintf(out, "- %s: %s (it waits 3.4 s for the device monitor's first scan, by design)\n",
            oursName.c_str(), FormatValue(Unit::kNanoseconds, oursInit_).c_str());
  if (withPeer && peerInit_ >= 0)
    fprintf(out, "- %s: %s\n", peerName.c_str(), FormatValue(Unit::kNanoseconds, peerInit_).c_str());
}
