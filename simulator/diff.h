// Two images dispatched side by side on the same machines, every machine of
// the exhaustive sweep and the other entry stacks, compared by the one rule; and their files compared
// apart from behaviour. The result is a DiffReport; the report printer
// shows it.
#ifndef SIMULATOR_DIFF_H_
#define SIMULATOR_DIFF_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "emulator/image_runner.h"
#include "image_check/image_check.h"
#include "prover/prover.h"
#include "simulator/image_summary.h"
#include "sweep/agreement.h"
#include "sweep/machine_sets.h"

namespace s3wake::simulator {

struct DiffOptions {
  // The user's machine: its bases, PM1_EN and GPE0_EN. Every sleep-type
  // byte x every board status runs at these bases, then each block at the
  // corners, then the decisive machines at each other entry stack.
  MachineConfig Bases;
  std::size_t MaxReports = 5;
  bool First = false;  // stop at the first machine that differs
};

// A header figure on which the files differ, by its key in the image
// summary ("image_base", "file_bytes", ...); both images' values are in the
// summaries.
using HeaderField = std::string;

// A file rule of the image contract that one image keeps and the other
// breaks, or (sections, directories) that both keep with different findings.
struct RuleDifference {
  image_check::PropertyId Property;
  image_check::Verdict First, Second;
  std::vector<image_check::Finding> FirstFindings, SecondFindings;
};

// A machine the two images behave differently on.
struct DifferingDispatch {
  MachineConfig Machine;
  sweep::Dispatched First, Second;
  sweep::Disagreement Where;
};

// Differing inputs counted by what the rule looks at: for the decision
// sweep, whether the sleep-type byte is the resume byte and whether the
// board's bit 4 allows; for the corner sweep, the block that was moved and
// the corners at which the images differ.
struct InputGroup {
  sweep::CaseGroup Group;
  std::vector<std::uint16_t> Corners;  // kCorner: the corners that differ
  std::size_t Differing = 0, Total = 0;
};

struct DiffReport {
  ImageSummary First, Second;
  std::vector<HeaderField> Headers;     // figures that differ
  std::vector<RuleDifference> Rules;    // file rules that differ
  std::vector<DifferingDispatch> Shown;  // the first MaxReports
  std::vector<InputGroup> Groups;        // in sweep order; only those that differ
  std::size_t Compared = 0, Total = 0, Differing = 0, MaxReports = 0;
  bool StoppedAtFirst = false;
  // The proof that the two behave the same on every machine: the same
  // reads, junk and entry esp give the same accesses and return value.
  prover::EquivalenceReport Proof;

  bool HeadersAgree() const { return Headers.empty() && Rules.empty(); }
  // No sampled dispatch differs and the proof found no machine that parts
  // them (an undecided proof leaves the sample's word).
  bool BehaviourAgrees() const { return Differing == 0 && Proof.Result != prover::Answer::kDisproved; }
  bool Same() const { return HeadersAgree() && BehaviourAgrees(); }
};

// What differs in the files apart from behaviour.
void CompareFiles(const PeImage &a, const PeImage &b, DiffReport *report);

// Called after each slice of dispatches, with how many were compared out of
// how many, and how many differ.
using DiffProgress = std::function<void(std::size_t compared, std::size_t total, std::size_t differing)>;

// The images at two paths, each run with `runner`, compared.
llvm::Expected<DiffReport> DiffImageFiles(const std::string &a, const std::string &b, const DiffOptions &options,
                                          const RunnerOptions &runner, const DiffProgress &progress = {});

}  // namespace s3wake::simulator

#endif  // SIMULATOR_DIFF_H_
