#include "report_printer/bus_words.h"

#include <fmt/format.h>

#include "report_printer/model_words.h"
#include "support/text.h"

namespace s3wake::bus {

std::string RefusalText(const BusRefusal &r) {
  const std::string first = fmt::format("{} written to {}", Hex(kModuleFirstAccess.Data, 2), Hex(kModuleFirstAccess.Port, 3));
  switch (r.What) {
    case BusRefusal::Kind::kNotADispatch:
      return fmt::format("line {}: {}, but what follows is not the start of a dispatch of the module (block bases, "
                         "sleep-type byte, board probe)",
                         r.Line, first);
    case BusRefusal::Kind::kContractBroken:
      return fmt::format("line {}: on the machine the bus shows, the image breaks its contract: {}", r.Line,
                         FirstBreach(r.Result));
    case BusRefusal::Kind::kDiffers:
      return fmt::format("line {}: access {} of the dispatch: QEMU's bus shows {} where the image makes {}", r.Line,
                         r.Call,
                         r.Seen ? fmt::format("{} (line {})", FormatAccess(*r.Seen), r.SeenLine)
                                : std::string("the end of the log"),
                         r.Expected ? FormatAccess(*r.Expected) : std::string("no access"));
    case BusRefusal::Kind::kNeverDispatched:
      return fmt::format("{}: the module was never dispatched (no {})", r.Log, first);
  }
  return "?";
}

}  // namespace s3wake::bus
