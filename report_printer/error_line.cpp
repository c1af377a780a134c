// A tool's error as its one line: the typed refusals in the printers' words,
// as LLVM's typed errors are handled at the top.
#include <string>

#include "report_printer/bus_words.h"
#include "report_printer/check_words.h"
#include "report_printer/firmware_printer.h"
#include "report_printer/printer.h"
#include "support/error.h"

namespace s3wake::report {

std::string ErrorLine(llvm::Error error) {
  std::string line;
  auto add = [&line](const std::string &text) { line += (line.empty() ? "" : "\n") + text; };
  llvm::handleAllErrors(
      std::move(error), [&](const bus::BusRefused &refused) { add(bus::RefusalText(refused.Refusal())); },
      [&](const placement::PlacementRefused &refused) { add(PlacementRefusalText(refused.Refusal())); },
      [&](const image_check::IntakeRefused &refused) { add(IntakeRefusalText(refused.Refusal())); },
      // What the error was met in, before the cause's own words.
      [&](std::unique_ptr<InContext> in) { add(in->Context() + ": " + ErrorLine(in->TakeCause())); },
      [&](const llvm::ErrorInfoBase &other) { add(other.message()); });
  return line;
}

}  // namespace s3wake::report
