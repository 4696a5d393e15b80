// One status poll of the print dialog, median of N runs each, on a private scheduler with a
// stopped queue holding 8 jobs:
//   over IPP: the queue's attributes and the attributes of the 8 jobs (what the page asks now);
//   with the tools: `lpstat -l -p Q` plus `lpstat -W not-completed -o Q` (what it ran before),
// and their ratio.
//
//   bench-print-status [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "printer_state.h"
#include "printing.h"
#include "testing/testkit.h"
#include "testing/cups_server.h"

using mirelo::testkit::medianMilliseconds;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 30;
  mirelo::testkit::CupsServer cups;
  cups.addQueue("bench");
  cups.pause("bench", "paper out");
  std::vector<int> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(cups.submit("bench"));

  std::size_t seen = 0;
  const double ipp = medianMilliseconds(runs, [&] {
    const auto printer = mirelo::printerStatus("bench");
    seen = printer.troubles.size();
    for (const int id : jobs) seen += mirelo::jobStatus("bench", id).known ? 1 : 0;
  });
  std::size_t bytes = 0;
  const double tools = medianMilliseconds(runs, [&] {
    bytes = mirelo::desktop::runTool("/usr/bin/lpstat", {"-l", "-p", "bench"}).size();
    bytes += mirelo::desktop::runTool("/usr/bin/lpstat", {"-W", "not-completed", "-o", "bench"}).size();
  });
  std::printf("print status poll, queue and 8 jobs over IPP: median %.2f ms (%zu answers)\n", ipp, seen);
  std::printf("print status poll, lpstat -l -p and lpstat -W not-completed: median %.2f ms (%zu bytes)\n", tools, bytes);
  std::printf("ratio lpstat / IPP: %.1f (goal: above 1)\n", tools / ipp);
  return 0;
}
