#pragma once

// A benchmark that times the server against a bare loop in alternating rounds: the rounds, and
// their figures: min / median / max of each, and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace benchrounds {

inline double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures
{
    std::vector<double> server;
    std::vector<double> bare;
    std::vector<double> ratios;
};

// One round: false when it did not complete; else its time in ms.
using Round = std::function<bool(double* ms)>;

// A warm-up round of each, not counted, then `rounds` rounds of the server and the bare loop in
// turn, `between` after each pair. False, with a line naming the round and `missing` (what did not
// arrive), when a round did not complete.
inline bool run(int rounds, const Round& server, const Round& bare, const std::function<void()>& between,
                const char* missing, Figures* figures)
{
    double ignored = 0;
    if (!server(&ignored) || !bare(&ignored)) {
        std::fprintf(stdout, "warm-up: not every %s arrived\n", missing);
        return false;
    }
    for (int i = 0; i < rounds; ++i) {
        double a = 0;
        double b = 0;
        if (!server(&a) || !bare(&b)) {
            std::fprintf(stdout, "round %d: not every %s arrived\n", i, missing);
            return false;
        }
        figures->server.push_back(a);
        figures->bare.push_back(b);
        figures->ratios.push_back(a / b);
        between();
    }
    return true;
}

// The server's times, the bare loop's and their ratios, under a first line of `title`.
inline void print(const char* title, const char* serverRow, const Figures& figures)
{
    std::fprintf(stdout, "%s (ms, min / median / max)\n", title);
    auto row = [](const char* name, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        std::fprintf(stdout, "  %-34s %8.3f %8.3f %8.3f\n", name, values.front(), medianOf(values), values.back());
    };
    row(serverRow, figures.server);
    row("bare sending loop", figures.bare);
    std::fprintf(stdout, "  ratio of medians                   %8.2f\n", medianOf(figures.server) / medianOf(figures.bare));
    std::fprintf(stdout, "  median of per-round ratios         %8.2f\n", medianOf(figures.ratios));
}

}  // namespace benchrounds
