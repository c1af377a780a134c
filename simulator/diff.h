// Two images dispatched side by side on the same machines, each dispatch
// compared whole (outcome, raw status, accesses and contract breaches), and
// their files compared apart from behaviour. The result is a DiffReport;
// the report printer shows it.
#ifndef SIMULATOR_DIFF_H_
#define SIMULATOR_DIFF_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "emulator/image_runner.h"
#include "simulator/dispatch.h"
#include "simulator/image_summary.h"

namespace s3wake::sim {

struct DiffOptions {
  // The user's machine: its bases, PM1_EN and GPE0_EN. Every sleep byte x
  // every board status runs at these bases, then each block at the corners.
  MachineConfig Bases;
  std::size_t MaxReports = 5;
  bool First = false;  // stop at the first machine that differs
};

// A header field, a file figure or a contract rule on which the files differ.
struct FieldDifference {
  std::string Name;           // "ImageBase", "file size", "PE header", "sections"
  std::string First, Second;  // each image's value: "0x00000200", "PASS", ...
  std::string Unit;           // of both values: "bytes", or none
  std::string Why;            // for a rule one image breaks: the finding
};

// A machine the two images behave differently on.
struct DifferingDispatch {
  DispatchReport First, Second;  // Machine is the same in both
  long FirstDifferentAccess = -1;  // index into the traces; -1: the same accesses
  std::vector<std::string> OnlyFirstBreaks, OnlySecondBreaks;
};

// Differing inputs counted by what the rule looks at: for the decision
// sweep, whether the sleep byte is the resume byte and whether the board's
// bit 4 allows; for the corner sweep, the block that was moved.
struct InputGroup {
  enum class Kind : std::uint8_t { kDecision, kCorner } Sweep = Kind::kDecision;
  bool ResumeByte = false, BoardAllows = false;  // kDecision
  std::string Block;                             // kCorner: "PM1_EVT_BLK", ...
  std::vector<std::uint16_t> Corners;            // kCorner: the corners that differ
  std::size_t Differing = 0, Total = 0;
};

struct DiffReport {
  ImageSummary First, Second;
  std::vector<FieldDifference> Headers;
  std::vector<DifferingDispatch> Shown;  // the first MaxReports
  std::vector<InputGroup> Groups;        // in sweep order; only those that differ
  std::size_t Compared = 0, Total = 0, Differing = 0, MaxReports = 0;
  bool StoppedAtFirst = false;

  bool Same() const { return Differing == 0 && Headers.empty(); }
};

// What differs in the files apart from behaviour. Empty when they agree.
std::vector<FieldDifference> HeaderDifferences(const PeImage &a, const PeImage &b);

// Called after each slice of dispatches, with how many were compared out of
// how many, and how many differ.
using DiffProgress = std::function<void(std::size_t compared, std::size_t total, std::size_t differing)>;

DiffReport DiffImages(ImageRunner &a, ImageRunner &b, const DiffOptions &options, const DiffProgress &progress = {});
// The same for the images at two paths, each run with `runner`.
llvm::Expected<DiffReport> DiffImageFiles(const std::string &a, const std::string &b, const DiffOptions &options,
                                          const RunnerOptions &runner, const DiffProgress &progress = {});

}  // namespace s3wake::sim

#endif  // SIMULATOR_DIFF_H_
