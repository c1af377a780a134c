// Two images dispatched side by side on the same machines, each dispatch
// compared whole: outcome, raw status, accesses and contract breaches.
#ifndef SIMULATOR_DIFF_H_
#define SIMULATOR_DIFF_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/image_runner.h"
#include "simulator/simulation.h"

namespace s3wake::sim {

struct DiffOptions {
  // The user's machine: its bases, PM1_EN and GPE0_EN. Every sleep byte x
  // every board status runs at these bases, then each block at the corners.
  MachineConfig Bases;
  std::size_t MaxReports = 5;
  bool First = false;     // stop at the first machine that differs
  bool Progress = false;  // a progress line on stderr (only when it is a terminal)
  Format Output = Format::kTable;
};

// What differs in the files apart from behaviour: header fields, sections,
// directories. Empty when the two agree.
std::vector<std::string> HeaderDifferences(const PeImage &a, const PeImage &b);

// Returns whether the two images agree in behaviour and headers.
bool DiffImages(std::ostream &os, ImageRunner &a, ImageRunner &b, const DiffOptions &options);

}  // namespace s3wake::sim

#endif  // SIMULATOR_DIFF_H_
