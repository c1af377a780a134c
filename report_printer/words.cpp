/*
 * Turns parts of a dispatch report into plain phrases, returned as strings with no Writer
 * involved. OutcomeText builds on StatusText and AfterwardsText, while ReasonText words the rule's
 * decision and then any way the image departed from it. Each function only reads its arguments, so
 * they can be called in any order.
 */
#include "report_printer/words.h"

#include <fmt/format.h>

#include "chipset_model/hardware.h"
#include "support/text.h"

namespace s3wake::report {

std::string RegistersLine(const sim::Registers &r) {
  return fmt::format("PM1_STS {}  PM1_EN {}  PM1_CNT {}  GPE0_STS {}  GPE0_EN {}{}", Hex(r.Pm1Sts, 4),
                     Hex(r.Pm1En, 4), Hex(r.Pm1Cnt, 4), Hex(r.Gpe0Sts, 8), Hex(r.Gpe0En, 8),
                     r.InS3 ? "  (in S3)" : "");
}

std::string BoardText(const std::optional<std::uint8_t> &board) { return board ? Hex(*board, 2) : "none"; }

// EfiStatusName gives null for a status it cannot name, so the fallback words must be chosen
// before formatting.
std::string StatusText(std::uint64_t status) {
  const char *name = EfiStatusName(status);
  return fmt::format("{} ({})", Hex(status, 8), name ? name : "no EFI_STATUS name");
}

// Both bounds are checked because the trace and its notes can differ in length.
std::string TargetText(const sim::DispatchReport &d, std::size_t index) {
  if (index >= d.Notes.size() || index >= d.Result.Trace.size()) return "";
  return ChipsetModel::DescribeTarget(d.Notes[index], OpWidthBits(d.Result.Trace[index].Op));
}

std::string AfterwardsText(const sim::DispatchReport &d) {
  if (d.Result.End != DispatchEnd::kReturned) return "";
  return d.ReEnteredS3 ? "re-entered S3" : "boot continues";
}

std::string OutcomeText(const sim::DispatchReport &d) {
  const DispatchResult &res = d.Result;
  // Appended with nothing between, so any space before the place must come from SiteText.
  const std::string where = res.Site ? SiteText(*res.Site) : "";
  switch (res.End) {
    case DispatchEnd::kReturned:
      return fmt::format("returned {}; {}", StatusText(res.Status), AfterwardsText(d));
    case DispatchEnd::kFaulted:
      // The guard is needed because front() on an empty list is undefined.
      return fmt::format("faulted: {}{}", res.Faults.empty() ? "?" : res.Faults.front(), where);
    case DispatchEnd::kNoReturn:
      return fmt::format("{}{}", res.Faults.empty() ? "does not return" : res.Faults.front(), where);
  }
  // Reached only if End holds none of the three values above.
  return "?";
}

std::string ReasonText(const sim::DispatchReport &d) {
  const sim::Decision &rule = d.Rule;
  const std::string sleep =
      rule.SleepFloats
          ? fmt::format("sleep byte {} (PM1_CNT_BLK {} + 1 is past {}: the bus floats)", Hex(rule.SleepByte, 2),
                        Hex(rule.Pm1CntBase, 4), Hex(hw::kIoSpaceLast, 4))
          : fmt::format("sleep byte {}", Hex(rule.SleepByte, 2));
  const std::string board =
      rule.Board ? fmt::format("board {} (bit 4 {})", Hex(*rule.Board, 2), rule.BoardAllows ? "clear" : "set")
                 : fmt::format("no board device (the bus reads {}, bit 4 set)", Hex(hw::kFloatingBus, 2));
  std::string line =
      rule.ResumeByte
          ? fmt::format("{} and {}", sleep, board)
          : fmt::format("{} is not {} (no resume from S3), {}", sleep, Hex(hw::kS3ResumeSleepTypeByte, 2), board);
  line += rule.ReSuspend ? ": re-suspend" : ": boot continues";
  // Tested first, since comparing ReEnteredS3 with the rule says something only about an image
  // that returned. When the two agree nothing is added; ReSuspend false with ReEnteredS3 true
  // gives ": boot continues; but this image re-entered S3".
  if (d.Result.End != DispatchEnd::kReturned) {
    line += fmt::format("; this image {}", d.Result.End == DispatchEnd::kFaulted ? "faulted" : "did not return");
  } else if (d.ReEnteredS3 != rule.ReSuspend) {
    line += fmt::format("; but this image {}", d.ReEnteredS3 ? "re-entered S3" : "let the boot go on");
  }
  return line;
}

}  // namespace s3wake::report
