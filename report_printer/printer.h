// The one printer of the tools' reports. Each verb's library returns a
// report as plain data; this layer walks it once through a Writer
// (writer.h), which renders the walk as the table a person reads or as one
// JSON object for programs, naming its schema. A printer decides nothing:
// what it shows was decided by the library that made the report; it only
// puts numbers and kinds into words. Waveforms of the reports with a bus
// trace are in vcd.h.
#ifndef REPORT_PRINTER_PRINTER_H_
#define REPORT_PRINTER_PRINTER_H_

#include <ostream>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "image_check/image_check.h"
#include "prover/prover.h"
#include "report_printer/writer.h"
#include "simulator/diff.h"
#include "simulator/dispatch.h"
#include "simulator/image_summary.h"
#include "simulator/recording.h"
#include "simulator/scenario.h"

namespace s3wake::report {

struct TimelineOptions {
  bool Accesses = false;  // each dispatch's whole access table, not its summary
};

void Print(std::ostream &os, const simulator::ImageSummary &image, Style style);
void Print(std::ostream &os, const simulator::DispatchRun &run, Style style);
void Print(std::ostream &os, const simulator::Timeline &timeline, Style style, const TimelineOptions &options = {});
void Print(std::ostream &os, const simulator::DiffReport &diff, Style style);
void Print(std::ostream &os, const image_check::CheckReport &check, Style style);
void Print(std::ostream &os, const simulator::RecordReport &record, Style style);
void Print(std::ostream &os, const simulator::RecordingComparison &comparison, Style style);
void Print(std::ostream &os, const prover::ProofReport &proof, Style style);

// The line for stderr when a proof is not a proof: "<path>: disproved: ...
// on <machine>", "<path>: undecided: <what stopped it>"; "" when proved.
std::string ProveFailureLine(const prover::ProofReport &proof);
// The machine that replays the proof's counterexample with `dispatch
// --machine`: its entry esp where it matters, its load address where it is
// not the image's base.
simulator::MachineDescription ReplayMachine(const prover::ProofReport &proof);

// The lines for stderr when a dispatch broke the contract, one per breach:
// "dispatch 1 broke the contract: <breach> (eip ...)".
std::vector<std::string> BreachLines(const simulator::DispatchReport &dispatch);
// The lines for stderr when a check fails: "<path>: <property>: <why>".
std::vector<std::string> FailureLines(const image_check::CheckReport &check);
// The line for stderr of a tool's error. The libraries refuse with typed
// data where the words are the printers' (a bus trace the image does not
// explain, a placement its proof refuses, an image `ffs` and `insert` do not
// take); this words each such refusal, and gives any other error as it logs
// itself.
std::string ErrorLine(llvm::Error error);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_PRINTER_H_
