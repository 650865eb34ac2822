/*
 * Settles the output directory once, in the constructor; both writers build their paths from it
 * and keep no file open between calls. Figures accumulate in one file and are echoed to stdout,
 * while each sample series gets a file of its own. The free functions hold no state: one picks
 * percentiles, the others turn getrusage and /proc readings into plain numbers.
 */
#include "bench_output.h"

#include "util/json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace talven::bench {
namespace {

// Creates each missing parent in turn: "a/b" makes "a", then "a/b". Starting at 1 keeps a leading
// slash from giving an empty prefix, and EEXIST counts as success so that a rerun into the same
// directory works.
bool MakeDirs(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

BenchOutput::BenchOutput(int& argc, char** argv) {
    const char* env = std::getenv("TALVEN_BENCH_OUT");
    dir_ = env && *env ? env : ".";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        // A trailing --out with no value stays in argv as an ordinary argument; if the option is
        // repeated, the last one wins.
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            dir_ = argv[++i];
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    if (!MakeDirs(dir_ + "/samples")) {
        std::fprintf(stderr, "cannot create %s/samples: %s\n", dir_.c_str(), std::strerror(errno));
    }
}

void BenchOutput::Write(const Figure& figure) const {
    Json::Value line(Json::objectValue);
    line["name"] = figure.name;
    line["value"] = figure.value;
    line["unit"] = figure.unit;
    line["reference"] = figure.reference;
    // An absent optional is written as null, so the key is still there.
    line["reference_value"] =
        figure.reference_value ? Json::Value(*figure.reference_value) : Json::Value();
    line["target"] = figure.target;
    line["pass"] = figure.pass ? Json::Value(*figure.pass) : Json::Value();
    std::ofstream out(dir_ + "/figures.jsonl", std::ios::app);
    out << WriteJson(line);

    std::printf("%-46s %12.3f %-8s", figure.name.c_str(), figure.value, figure.unit.c_str());
    if (figure.reference_value) {
        std::printf("  | %s: %.3f", figure.reference.c_str(), *figure.reference_value);
    }
    if (!figure.target.empty()) {
        std::printf("  | target %s: %s", figure.target.c_str(),
                    !figure.pass ? "-" : (*figure.pass ? "met" : "MISSED"));
    }
    std::printf("\n");
    std::fflush(stdout);
}

void BenchOutput::WriteSamples(const std::string& series, const std::string& unit,
                               const std::vector<double>& samples) const {
    Json::Value doc(Json::objectValue);
    doc["series"] = series;
    doc["unit"] = unit;
    Json::Value& values = doc["samples"] = Json::Value(Json::arrayValue);
    for (double v : samples) values.append(v);
    // Truncates, unlike figures.jsonl: a second run with the same series name replaces the first.
    std::ofstream out(dir_ + "/samples/" + series + ".json");
    out << WriteJson(doc);
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // The product is truncated to an index: 50 samples at 0.99 give 49.5, so index 49. The clamp
    // catches fraction 1.0, which would give 50.
    return samples[std::min(samples.size() - 1,
                            static_cast<std::size_t>(fraction * samples.size()))];
}

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuSeconds(usage);
}

double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return CpuSeconds(usage);
}

std::optional<ProcStat> ReadProcStat(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    // The name may hold spaces and parentheses: it runs from the first '(' to the last ')'.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcStat stat;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15, in clock ticks.
    double ticks = 0;
    // n is the number of the field about to be read, so it reaches 16 only if fields 3 to 15 were
    // all there.
    int n = 3;
    for (; n <= 15 && fields >> field; ++n) {
        if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    if (n <= 15) return std::nullopt;
    stat.cpu_seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    return stat;
}

// The colon in the prefix keeps a name from matching a longer one that starts with it. strtol
// skips the padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long ProcStatusField(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = field + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace talven::bench
