/*
 * Turns a refused bus trace into one line of text, with the sentence chosen by the kind of
 * refusal. The module's first access and the place in the log are worded once, up front, for the
 * cases to share.
 */
#include "report_printer/bus_words.h"

#include <fmt/format.h>

#include "report_printer/model_words.h"
#include "support/text.h"

namespace s3wake::bus {

std::string RefusalText(const BusRefusal &r) {
  const std::string first = fmt::format("{} written to {}", Hex(kModuleFirstAccess.Data, 2), Hex(kModuleFirstAccess.Port, 3));
  // Where the dispatch starts: "trace.log line 9", or "line 9" in a window
  // that no log was named for.
  const std::string at = fmt::format("{}line {}", r.Log.empty() ? "" : r.Log + " ", r.Line);
  switch (r.What) {
    case BusRefusal::Kind::kNotADispatch:
      return fmt::format("{}: {}, but what follows is not the start of a dispatch of the module (block bases, "
                         "sleep-type byte, board probe)",
                         at, first);
    case BusRefusal::Kind::kContractBroken:
      return fmt::format("{}: on the machine the bus shows, the image breaks its contract: {}", at,
                         FirstBreach(r.Result));
    // Seen is empty when the log has no access to set against the image's, and Expected when the
    // image makes none; each side then gets words instead of a dereference.
    case BusRefusal::Kind::kDiffers:
      return fmt::format("{}: access {} of the dispatch: QEMU's bus shows {} where the image makes {}", at, r.Call,
                         r.Seen ? fmt::format("{} (line {})", FormatAccess(*r.Seen), r.SeenLine)
                                : std::string("the end of the log"),
                         r.Expected ? FormatAccess(*r.Expected) : std::string("no access"));
    // No dispatch was found, so there is no line to give and the log's name stands alone.
    case BusRefusal::Kind::kNeverDispatched:
      return fmt::format("{}: the module was never dispatched (no {})", r.Log, first);
  }
  return "?";
}

}  // namespace s3wake::bus
