// What every benchmark program writes: one JSON line per figure, side by side with the reference
// measured in the same run and checked against its target, plus raw samples for the plots.
//
//   <out>/figures.jsonl   {"name", "value", "unit", "reference", "reference_value", "target",
//                          "pass"} one object per line, appended
//   <out>/samples/<series>.json   {"series", "unit", "samples": [...]}
//
// The output directory comes from --out DIR (removed from argv) or TALVEN_BENCH_OUT, else ".".
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace talven::bench {

struct Figure {
    std::string name;
    double value = 0;
    std::string unit;
    std::string reference;  // what the reference is, e.g. "python websockets client"
    std::optional<double> reference_value;
    std::string target;        // readable, e.g. "p99 < 0.5 ms"
    std::optional<bool> pass;  // empty: informational, no target
};

class BenchOutput {
  public:
    // Takes --out DIR out of argv.
    BenchOutput(int& argc, char** argv);
    const std::string& dir() const { return dir_; }
    // Appends the figure to figures.jsonl and prints it to stdout.
    void Write(const Figure& figure) const;
    void WriteSamples(const std::string& series, const std::string& unit,
                      const std::vector<double>& samples) const;

  private:
    std::string dir_;
};

// The sample at `fraction` of the sorted samples (nearest rank); 0 for none.
double Percentile(std::vector<double> samples, double fraction);

double CpuSeconds(const rusage& usage);
double ProcessCpuSeconds();   // this process, every thread
double ChildrenCpuSeconds();  // waited-for children

// A process's or thread's name and the CPU it has used (user and system), from a /proc stat
// file such as /proc/<pid>/stat or /proc/self/task/<tid>/stat; empty when it cannot be read.
struct ProcStat {
    std::string name;
    double cpu_seconds = 0;
};
std::optional<ProcStat> ReadProcStat(const std::string& path);

// /proc/self/status fields in kB ("VmRSS", "VmHWM") or as a count ("Threads"); -1 if absent.
long ProcStatusField(const std::string& field);

}  // namespace talven::bench
