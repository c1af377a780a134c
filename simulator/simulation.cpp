/*
 * Runs an image against a modelled chipset and reports each dispatch as a table or as JSON lines.
 * RunScenario drives one ChipsetModel through the wakes, so what one dispatch leaves in the
 * registers is what the next wake finds. DispatchOn takes register snapshots around a run and
 * packs the result into a DispatchRecord, which the printing functions read without going back to
 * the model. Decide works out the expected answer from the configuration alone, and Reason sets it
 * beside what the image did. A record's Machine must therefore hold the values in force during
 * that dispatch.
 */
#include "simulator/simulation.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "simulator/numbers.h"

namespace s3wake::sim {
namespace {

using nlohmann::json;

// SLP_TYP fills bits 12:10 and SLP_EN is bit 13, so 3 << 10 is 0x0C00 and adding 0x2000 gives
// 0x2C00. Without SLP_EN the high byte is 0x0C, the value Decide takes as a resume from S3.
constexpr std::uint16_t kEnterS3 = 0x2C00;  // SLP_TYP 3 with SLP_EN, as the OS writes it

std::string BoardText(const std::optional<std::uint8_t> &board) {
  return board ? Hex(*board, 2) : "none";
}

std::string RegistersLine(const Registers &r) {
  return fmt::format("PM1_STS {}  PM1_EN {}  PM1_CNT {}  GPE0_STS {}  GPE0_EN {}{}",
                     Hex(r.Pm1Sts, 4), Hex(r.Pm1En, 4), Hex(r.Pm1Cnt, 4), Hex(r.Gpe0Sts, 8),
                     Hex(r.Gpe0En, 8), r.InS3 ? "  (in S3)" : "");
}

}  // namespace

// The fields are filled by position, so this order has to match the declaration order in
// Registers: swapping two of the same width would still compile.
Registers ReadRegisters(const ChipsetModel &model) {
  return {model.Pm1Sts(), model.Pm1En(), model.Pm1Cnt(), model.Gpe0Sts(), model.Gpe0En(),
          model.InS3()};
}

std::string StatusText(std::uint64_t status) {
  const char *name = EfiStatusName(status);
  return fmt::format("{} ({})", Hex(status, 8), name ? name : "no EFI_STATUS name");
}

// Runs the image once and records what changed. The model is not reset first: its notes and its
// count of S3 entries may include earlier activity, so both are read before the run and compared
// after it.
DispatchRecord DispatchOn(ImageRunner &runner, ChipsetModel &model, const MachineConfig &machine,
                          int number) {
  DispatchRecord record;
  record.Number = number;
  record.Machine = machine;
  record.Before = ReadRegisters(model);
  const std::size_t first = model.Notes().size();
  const unsigned entries = model.S3Entries();
  record.Result = runner.Dispatch(model);
  // With 5 notes before the run and 9 after, first is 5 and the record gets notes 5 to 8. The
  // printing functions pair note i with access i of Result.Trace, so notes from before the run
  // must be left out.
  record.Notes.assign(model.Notes().begin() + static_cast<long>(first), model.Notes().end());
  record.After = ReadRegisters(model);
  record.ReEnteredS3 = model.S3Entries() > entries;
  return record;
}

// Both conditions must hold for a re-suspend. Sleep byte 0x0C with board 0xEF re-suspends, since
// 0xEF & 0x10 is 0; the same byte with board 0xFF, or with no board, lets the boot continue.
Decision Decide(const MachineConfig &m) {
  // PM1_CNT bits 15:8 sit at the block base + 1; past 0xFFFF nothing
  // answers and the bus floats to 0xFF.
  const bool floats = std::uint32_t{m.Pm1CntBase} + 1 > 0xFFFF;
  // For base 0xFFFF the sum is 0x10000, so the byte is 0xFF whatever SleepControlHigh says, and
  // the test for 0x0C below fails.
  const std::uint8_t sleep = floats ? 0xFF : m.SleepControlHigh;
  const std::string sleep_text =
      floats ? fmt::format("sleep byte 0xFF (PM1_CNT_BLK {} + 1 is past 0xFFFF: the bus floats)",
                           Hex(m.Pm1CntBase, 4))
             : fmt::format("sleep byte {}", Hex(sleep, 2));
  const std::string board_text =
      m.BoardStatus ? fmt::format("board {} (bit 4 {})", Hex(*m.BoardStatus, 2),
                                  (*m.BoardStatus & 0x10) ? "set" : "clear")
                    : "no board device (the bus reads 0xFF, bit 4 set)";
  Decision d;
  const bool resume = sleep == 0x0C;
  const bool allows = m.BoardStatus && (*m.BoardStatus & 0x10) == 0;
  d.ReSuspend = resume && allows;
  if (resume) {
    d.Why = fmt::format("{} and {}", sleep_text, board_text);
  } else {
    d.Why = fmt::format("{} is not 0x0C (no resume from S3), {}", sleep_text, board_text);
  }
  return d;
}

// The rule's verdict comes first. What the image did is added only when it did not return, or
// returned with the opposite result, so a line without an addition means that rule and image
// agree.
std::string Reason(const DispatchRecord &r) {
  const Decision d = Decide(r.Machine);
  std::string line = fmt::format("{}: {}", d.Why, d.ReSuspend ? "re-suspend" : "boot continues");
  if (r.Result.End != DispatchEnd::kReturned) {
    line += fmt::format("; this image {}", r.Result.End == DispatchEnd::kFaulted
                                                ? "faulted"
                                                : "did not return");
  } else if (r.ReEnteredS3 != d.ReSuspend) {
    line += fmt::format("; but this image {}", r.ReEnteredS3 ? "re-entered S3" : "let the boot go on");
  }
  return line;
}

std::string OutcomeText(const DispatchRecord &r) {
  const DispatchResult &res = r.Result;
  // Gives an empty string when no site was recorded, and drops the semicolon when Access is empty,
  // so callers can append it unconditionally.
  auto where = [&] {
    if (!res.Site) return std::string();
    return fmt::format(" (eip {}: {}{}{})", Hex(res.Site->Eip, 8), res.Site->Instruction,
                       res.Site->Access.empty() ? "" : "; ", res.Site->Access);
  };
  switch (res.End) {
    case DispatchEnd::kReturned:
      return fmt::format("returned {}; {}", StatusText(res.Status),
                         r.ReEnteredS3 ? "re-entered S3" : "boot continues");
    case DispatchEnd::kFaulted:
      return fmt::format("faulted: {}{}", res.Faults.empty() ? "?" : res.Faults.front(), where());
    case DispatchEnd::kNoReturn:
      return fmt::format("{}{}", res.Faults.empty() ? "does not return" : res.Faults.front(),
                         where());
  }
  return "?";
}

// The entry point is stored relative to the image base: an RVA of 0x1000 at base 0x10000 is shown
// as the address 0x11000.
void PrintImage(std::ostream &os, const PeImage &image, Format format) {
  if (format == Format::kJson) {
    os << json{{"image", image.Path()},
               {"file_bytes", image.File.Bytes().size()},
               {"code_bytes", image.CodeSize},
               {"image_base", image.ImageBase()},
               {"entry", image.ImageBase() + image.EntryRva()},
               {"subsystem", image.File.Header().Subsystem}}
              .dump()
       << "\n";
    return;
  }
  fmt::print(os, "Image:  {}\n", image.Path());
  fmt::print(os, "        {} bytes, {} bytes of code, base {}, entry {}, subsystem {}\n",
             image.File.Bytes().size(), image.CodeSize, Hex(image.ImageBase(), 8),
             Hex(image.ImageBase() + image.EntryRva(), 8), image.File.Header().Subsystem);
}

json MachineJson(const MachineConfig &m) {
  json j = {{"pm1_evt_base", m.Pm1EvtBase},
            {"pm1_cnt_base", m.Pm1CntBase},
            {"gpe0_base", m.Gpe0Base},
            {"sleep_type_byte", m.SleepControlHigh}};
  // The key is present either way: null says that no device answers, while 255 is a board that
  // answered 0xFF.
  j["board_status"] = m.BoardStatus ? json(*m.BoardStatus) : json(nullptr);
  return j;
}

json RegistersJson(const Registers &r) {
  return {{"pm1_sts", r.Pm1Sts}, {"pm1_en", r.Pm1En},   {"pm1_cnt", r.Pm1Cnt},
          {"gpe0_sts", r.Gpe0Sts}, {"gpe0_en", r.Gpe0En}, {"in_s3", r.InS3}};
}

// Builds the object with the same keys however the dispatch ended, using null where there is no
// value to give. RunScenario adds the event and wake keys to it afterwards.
json DispatchJson(const DispatchRecord &r) {
  json accesses = json::array();
  for (std::size_t i = 0; i < r.Result.Trace.size(); ++i) {
    const IoAccess &a = r.Result.Trace[i];
    accesses.push_back({{"n", i + 1},
                        {"op", OpName(a.Op)},
                        {"width", OpWidthBits(a.Op)},
                        {"port", a.Port},
                        {"value", a.Data},
                        {"register", i < r.Notes.size()
                                         ? ChipsetModel::DescribeTarget(r.Notes[i], OpWidthBits(a.Op))
                                         : ""}});
  }
  const DispatchResult &res = r.Result;
  // Status and outcome count only after a return. Otherwise they are null, and the end key tells
  // how the dispatch finished.
  const bool returned = res.End == DispatchEnd::kReturned;
  json j = {{"dispatch", r.Number},
            {"machine", MachineJson(r.Machine)},
            {"before", RegistersJson(r.Before)},
            {"accesses", accesses},
            {"end", DispatchEndName(res.End)},
            {"outcome", returned ? json(r.ReEnteredS3 ? "re-entered S3" : "boot continues") : json(nullptr)},
            {"status", returned ? json(res.Status) : json(nullptr)},
            {"status_name", returned && EfiStatusName(res.Status) ? json(EfiStatusName(res.Status)) : json(nullptr)},
            {"after", RegistersJson(r.After)},
            {"reason", Reason(r)},
            {"kept_contract", res.KeptContract()},
            {"faults", res.Faults},
            {"instructions", res.Instructions},
            {"stack_bytes", res.StackBytes}};
  if (res.Site) {
    j["site"] = {{"eip", res.Site->Eip}, {"instruction", res.Site->Instruction},
                 {"access", res.Site->Access}};
  } else {
    j["site"] = nullptr;
  }
  return j;
}

void PrintDispatch(std::ostream &os, const DispatchRecord &r, Format format) {
  if (format == Format::kJson) {
    os << DispatchJson(r).dump() << "\n";
    return;
  }
  const MachineConfig &m = r.Machine;
  fmt::print(os, "Machine: PM1_EVT_BLK {}, PM1_CNT_BLK {}, GPE0_BLK {}, PM1_CNT[15:8] {}, board {}\n",
             Hex(m.Pm1EvtBase, 4), Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4),
             Hex(m.SleepControlHigh, 2), BoardText(m.BoardStatus));
  fmt::print(os, "Before:  {}\n", RegistersLine(r.Before));
  fmt::print(os, "  {:>3}  {:<10} {:>5}  {:<8} {:<11} {}\n", "#", "Operation", "Width", "Port",
             "Value", "Register");
  for (std::size_t i = 0; i < r.Result.Trace.size(); ++i) {
    const IoAccess &a = r.Result.Trace[i];
    const unsigned width = OpWidthBits(a.Op);
    // Four bits make one hex digit, so widths of 8, 16 and 32 ask for 2, 4 and 8 digits.
    fmt::print(os, "  {:>3}  {:<10} {:>5}  {:<8} {:<11} {}\n", i + 1, OpName(a.Op), width,
               Hex(a.Port, 4), Hex(a.Data, std::max(2u, width / 4)),
               i < r.Notes.size() ? ChipsetModel::DescribeTarget(r.Notes[i], width) : "");
  }
  fmt::print(os, "After:   {}\n", RegistersLine(r.After));
  fmt::print(os, "Outcome:      {}\n", OutcomeText(r));
  fmt::print(os, "Reason:       {}\n", Reason(r));
  if (r.Result.KeptContract()) {
    fmt::print(os, "Contract:     kept\n");
  } else {
    for (const std::string &fault : r.Result.Faults) fmt::print(os, "Contract:     broken: {}\n", fault);
  }
  fmt::print(os, "Instructions: {}\n", r.Result.Instructions);
  fmt::print(os, "Stack:        {} bytes\n", r.Result.StackBytes);
}

// One model lives through the whole scenario, so register changes carry over from wake to wake. A
// wake takes one of three paths: it is not tried because the cycle is over, it is signalled but
// not enabled, or it wakes the machine and the image is dispatched. Breaches are gathered in both
// formats.
std::vector<std::string> RunScenario(std::ostream &os, ImageRunner &runner,
                                     const MachineDescription &description, Format format,
                                     bool accesses) {
  const MachineConfig &machine = description.Config;
  const bool table = format == Format::kTable;
  auto emit = [&](json j) {
    if (!table) os << j.dump() << "\n";
  };
  // S0: SLP_TYP 0. The OS has armed its wakes and now sleeps: SLP_TYP 3
  // with SLP_EN. The sleep byte a dispatch reads is what the wake leaves.
  MachineConfig s0 = machine;
  // The model has to start awake, so its sleep byte is 0 whatever the description says; the
  // PM1_CNT write below is what puts it into S3.
  s0.SleepControlHigh = 0x00;
  ChipsetModel model(s0);
  const Registers awake = ReadRegisters(model);
  model.Write(IoOp::kIoWrite16, machine.Pm1CntBase, kEnterS3);
  model.ClearTrace();
  const Registers asleep = ReadRegisters(model);
  if (table) {
    fmt::print(os, "S0:      {}\n", RegistersLine(awake));
    fmt::print(os, "The OS enters S3: PM1_CNT <- {}.\n", Hex(kEnterS3, 4));
    fmt::print(os, "S3:      {}\n", RegistersLine(asleep));
  }
  emit({{"event", "s0"}, {"registers", RegistersJson(awake)}});
  emit({{"event", "enter_s3"}, {"pm1_cnt_write", kEnterS3}, {"registers", RegistersJson(asleep)}});

  std::vector<std::string> breaches;
  int dispatches = 0;
  std::optional<std::size_t> boot_went_on;  // the wake after which the machine stays awake
  std::optional<std::size_t> stopped;       // the wake whose dispatch did not return cleanly
  for (std::size_t i = 0; i < description.Wakes.size(); ++i) {
    const Wake &wake = description.Wakes[i];
    const std::size_t n = i + 1;
    const std::string source = wake.Source == WakeSource::kPowerButton
                                   ? "power button"
                                   : fmt::format("GPE {}", Hex(wake.Gpe, 2));
    // Once either value is set, this branch takes every later wake, so the two are never both set
    // and the image is not dispatched again.
    if (boot_went_on || stopped) {
      // Awake, the machine has no wake to take; after a dispatch that never
      // came back there is no machine state to go on from.
      const std::string why =
          boot_went_on
              ? fmt::format("cannot happen: the machine is awake (the boot went on after wake {})",
                            *boot_went_on)
              : fmt::format("not run: the dispatch after wake {} did not return", *stopped);
      if (table) fmt::print(os, "\nWake {}: {} — {}.\n", n, source, why);
      emit({{"event", "wake"}, {"wake", n}, {"source", wake.Text}, {"woke", false},
            {"impossible", boot_went_on.has_value()}, {"why", why}});
      continue;
    }
    const bool woke = model.SignalWakeEvent(wake.Source, wake.Gpe);
    const Registers at_wake = ReadRegisters(model);
    // A wake that is not enabled does not end the cycle: the next one is still tried on the same
    // model. The GPE number is hex in the source text but decimal as a bit, so GPE 0x0D goes with
    // bit 13.
    if (!woke) {
      const std::string enable =
          wake.Source == WakeSource::kPowerButton
              ? fmt::format("PM1_EN {} has PWRBTN_EN (bit 8) clear", Hex(at_wake.Pm1En, 4))
              : fmt::format("GPE0_EN {} has bit {} clear", Hex(at_wake.Gpe0En, 8), wake.Gpe);
      if (table) {
        fmt::print(os, "\nWake {}: {} — not enabled ({}); the machine sleeps on.\n", n, source, enable);
        fmt::print(os, "         PM1_STS {}  GPE0_STS {}\n", Hex(at_wake.Pm1Sts, 4), Hex(at_wake.Gpe0Sts, 8));
      }
      emit({{"event", "wake"}, {"wake", n}, {"source", wake.Text}, {"woke", false},
            {"impossible", false}, {"why", enable}, {"registers", RegistersJson(at_wake)}});
      continue;
    }
    // The board's answer belongs to the wake, so it goes both to the model and to the record's
    // machine. The two have to agree, or Reason would judge a value the image did not get.
    model.SetBoardStatus(wake.Board);
    MachineConfig now = machine;
    // Taken before the dispatch, as the image may write PM1_CNT itself. If the model holds 0x0C00,
    // the shift by 8 gives 0x0C.
    now.SleepControlHigh = static_cast<std::uint8_t>(model.Pm1Cnt() >> 8);
    now.BoardStatus = wake.Board;
    ++dispatches;
    if (table) {
      fmt::print(os, "\nWake {}: {} wakes the machine: PM1_STS {}, GPE0_STS {}; board answers {}.\n",
                 n, source, Hex(at_wake.Pm1Sts, 4), Hex(at_wake.Gpe0Sts, 8),
                 wake.Board ? Hex(*wake.Board, 2) : "nothing");
      if (accesses) fmt::print(os, "Dispatch {}:\n", dispatches);
    }
    emit({{"event", "wake"}, {"wake", n}, {"source", wake.Text}, {"woke", true},
          {"registers", RegistersJson(at_wake)}});
    const DispatchRecord record = DispatchOn(runner, model, now, dispatches);
    for (const std::string &fault : record.Result.Faults) {
      breaches.push_back(fmt::format("dispatch {}: {}", dispatches, fault));
    }
    // The accesses flag changes only the tables: JSON carries the full access list regardless.
    if (table && accesses) {
      PrintDispatch(os, record, format);
    } else if (table) {
      const DispatchResult &res = record.Result;
      fmt::print(os, "  Dispatch {}: {} accesses, {} instructions, {} bytes of stack\n", dispatches,
                 res.Trace.size(), res.Instructions, res.StackBytes);
      fmt::print(os, "  Outcome:  {}\n", OutcomeText(record));
      fmt::print(os, "  Reason:   {}\n", Reason(record));
      for (const std::string &fault : res.Faults) fmt::print(os, "  Contract: broken: {}\n", fault);
      fmt::print(os, "  After:    {}\n", RegistersLine(record.After));
    } else {
      json j = DispatchJson(record);
      j["event"] = "dispatch";
      j["wake"] = n;
      os << j.dump() << "\n";
    }
    // This is tested before InS3, so a dispatch that did not return stops the scenario even if S3
    // was re-entered first.
    if (record.Result.End != DispatchEnd::kReturned) {
      stopped = n;
      if (table) fmt::print(os, "The scenario stops: dispatch {} {}.\n", dispatches, DispatchEndName(record.Result.End));
    } else if (!model.InS3()) {
      boot_went_on = n;
      if (table) fmt::print(os, "The boot goes on after wake {}.\n", n);
    } else if (table) {
      fmt::print(os, "Back in S3 after wake {}.\n", n);
    }
  }
  const Registers final_state = ReadRegisters(model);
  if (table) {
    // Without the first two tests, a dispatch that entered S3 and then failed to return would also
    // be reported as a normal end in S3.
    if (!boot_went_on && !stopped && model.InS3()) fmt::print(os, "The scenario ends with the machine in S3.\n");
    fmt::print(os, "\nFinal:   {}\n", RegistersLine(final_state));
  }
  emit({{"event", "final"}, {"in_s3", model.InS3()}, {"dispatches", dispatches},
        {"registers", RegistersJson(final_state)}});
  return breaches;
}

}  // namespace s3wake::sim
