#include "simulator/simulation.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include "chipset_model/sweep_machines.h"

namespace s3wake::sim {
namespace {

using nlohmann::json;

std::string Hex(std::uint64_t value, unsigned digits) { return fmt::format("0x{:0{}X}", value, digits); }

json MachineJson(const MachineConfig &m) {
  json j = {{"pm1_evt_base", m.Pm1EvtBase},
            {"pm1_cnt_base", m.Pm1CntBase},
            {"gpe0_base", m.Gpe0Base},
            {"sleep_type_byte", m.SleepControlHigh}};
  j["board_status"] = m.BoardStatus ? json(*m.BoardStatus) : json(nullptr);
  return j;
}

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
  return {{"dispatch", r.Number},
          {"machine", MachineJson(r.Machine)},
          {"accesses", accesses},
          {"outcome", r.ReEnteredS3 ? "re-entered S3" : "boot continues"},
          {"status", StatusName(r.Result.Status)},
          {"instructions", r.Result.Instructions},
          {"stack_bytes", r.Result.StackBytes},
          {"faults", r.Result.Faults}};
}

}  // namespace

const char *StatusName(std::uint64_t status) {
  switch (status) {
    case 0: return "EFI_SUCCESS";
    case 0x80000006u: return "EFI_NOT_READY";
    default: return "(not an expected EFI_STATUS)";
  }
}

DispatchRecord DispatchOn(ImageRunner &runner, ChipsetModel &model, const MachineConfig &machine,
                          int number) {
  DispatchRecord record;
  record.Number = number;
  record.Machine = machine;
  const std::size_t first = model.Notes().size();
  record.Result = runner.Dispatch(model);
  record.Notes.assign(model.Notes().begin() + static_cast<long>(first), model.Notes().end());
  record.ReEnteredS3 = model.InS3();
  return record;
}

void PrintImage(std::ostream &os, const PeImage &image, Format format) {
  if (format == Format::kJson) {
    os << json{{"image", image.Path},
               {"file_bytes", image.FileBytes},
               {"code_bytes", image.CodeSize},
               {"image_base", image.ImageBase},
               {"entry", image.ImageBase + image.EntryRva},
               {"subsystem", image.Subsystem}}
              .dump()
       << "\n";
    return;
  }
  fmt::print(os, "Image:  {}\n", image.Path);
  fmt::print(os, "        {} bytes, {} bytes of code, base {}, entry {} (S3WakeFilterEntry), "
                 "subsystem {}\n",
             image.FileBytes, image.CodeSize, Hex(image.ImageBase, 8),
             Hex(image.ImageBase + image.EntryRva, 8), image.Subsystem);
}

void PrintDispatch(std::ostream &os, const DispatchRecord &r, Format format) {
  if (format == Format::kJson) {
    os << DispatchJson(r).dump() << "\n";
    return;
  }
  const MachineConfig &m = r.Machine;
  fmt::print(os, "Machine: PM1_EVT_BLK {}, PM1_CNT_BLK {}, GPE0_BLK {}, PM1_CNT[15:8] {}, board {}\n",
             Hex(m.Pm1EvtBase, 4), Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4),
             Hex(m.SleepControlHigh, 2), m.BoardStatus ? Hex(*m.BoardStatus, 2) : "none");
  fmt::print(os, "  {:>3}  {:<10} {:>5}  {:<8} {:<11} {}\n", "#", "Operation", "Width", "Port",
             "Value", "Register");
  for (std::size_t i = 0; i < r.Result.Trace.size(); ++i) {
    const IoAccess &a = r.Result.Trace[i];
    const unsigned width = OpWidthBits(a.Op);
    fmt::print(os, "  {:>3}  {:<10} {:>5}  {:<8} {:<11} {}\n", i + 1, OpName(a.Op), width,
               Hex(a.Port, 4), Hex(a.Data, std::max(2u, width / 4)),
               i < r.Notes.size() ? ChipsetModel::DescribeTarget(r.Notes[i], width) : "");
  }
  for (const std::string &fault : r.Result.Faults) fmt::print(os, "Fault:        {}\n", fault);
  fmt::print(os, "Outcome:      {}\n", r.ReEnteredS3 ? "re-entered S3" : "boot continues");
  fmt::print(os, "Returned:     {}\n", StatusName(r.Result.Status));
  fmt::print(os, "Instructions: {}\n", r.Result.Instructions);
  fmt::print(os, "Stack:        {} bytes\n", r.Result.StackBytes);
}

bool ParseBoardStatus(const std::string &text, std::optional<std::uint8_t> *status,
                      std::string *error) {
  if (text == "none") {
    status->reset();
    return true;
  }
  std::string digits = text;
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
  if (digits.empty() || digits.size() > 2 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    *error = fmt::format("board status '{}' must be a byte in hex (00..FF) or none", text);
    return false;
  }
  *status = static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16));
  return true;
}

std::optional<Wake> ParseWake(const std::string &text, std::string *error) {
  const auto colon = text.find(':');
  auto fail = [&](const std::string &why) -> std::optional<Wake> {
    *error = fmt::format("wake '{}': {}", text, why);
    return std::nullopt;
  };
  if (colon == std::string::npos) return fail("expected SOURCE:BOARD, e.g. gpe6:00 or pwrbtn:10");
  const std::string source = text.substr(0, colon), board = text.substr(colon + 1);
  Wake wake;
  wake.Text = text;
  if (source == "pwrbtn") {
    wake.Source = WakeSource::kPowerButton;
  } else if (source.rfind("gpe", 0) == 0 && source.size() > 3 && source.size() <= 5 &&
             source.find_first_not_of("0123456789", 3) == std::string::npos) {
    wake.Gpe = static_cast<unsigned>(std::stoul(source.substr(3)));
    if (wake.Gpe > 31) return fail("GPE number out of range 0..31");
  } else {
    return fail("source must be gpe<N> or pwrbtn");
  }
  std::string why;
  if (!ParseBoardStatus(board, &wake.Board, &why)) return fail(why);
  return wake;
}

bool RunScenario(std::ostream &os, ImageRunner &runner, const MachineConfig &machine,
                 const std::vector<Wake> &wakes, Format format) {
  ChipsetModel model(machine);
  // The OS puts the machine to sleep: SLP_TYP 3 with SLP_EN.
  model.Write(IoOp::kIoWrite16, machine.Pm1CntBase, 0x2C00);
  model.ClearTrace();
  const bool table = format == Format::kTable;
  if (table) fmt::print(os, "The OS enters S3 (GPE0_EN {}, PM1_EN {}).\n", Hex(model.Gpe0En(), 8), Hex(model.Pm1En(), 4));
  bool clean = true;
  int dispatches = 0;
  for (std::size_t i = 0; i < wakes.size(); ++i) {
    const Wake &wake = wakes[i];
    const std::string source = wake.Source == WakeSource::kPowerButton ? "power button" : fmt::format("GPE {}", wake.Gpe);
    const bool woke = model.SignalWakeEvent(wake.Source, wake.Gpe);
    if (!woke) {
      if (table) fmt::print(os, "\nWake {}: {} — not enabled; the machine sleeps on.\n", i + 1, source);
      else os << json{{"wake", i + 1}, {"source", wake.Text}, {"woke", false}}.dump() << "\n";
      continue;
    }
    model.SetBoardStatus(wake.Board);
    MachineConfig now = machine;
    now.SleepControlHigh = static_cast<std::uint8_t>(model.Pm1Cnt() >> 8);
    now.BoardStatus = wake.Board;
    if (table) {
      fmt::print(os, "\nWake {}: {} wakes the machine; board answers {}. Dispatch {}:\n", i + 1, source,
                 wake.Board ? Hex(*wake.Board, 2) : "nothing", ++dispatches);
    } else {
      ++dispatches;
    }
    const DispatchRecord record = DispatchOn(runner, model, now, dispatches);
    clean = clean && record.Result.Faults.empty();
    if (table) {
      PrintDispatch(os, record, format);
    } else {
      json j = DispatchJson(record);
      j["wake"] = i + 1;
      j["source"] = wake.Text;
      j["woke"] = true;
      os << j.dump() << "\n";
    }
    if (!model.InS3()) {
      if (table) fmt::print(os, "\nThe boot goes on after wake {}.\n", i + 1);
      return clean;
    }
  }
  if (table) fmt::print(os, "\nThe scenario ends with the machine in S3.\n");
  return clean;
}

bool DiffImages(std::ostream &os, ImageRunner &a, ImageRunner &b, std::size_t max_reports,
                Format format) {
  std::size_t compared = 0, differing = 0;
  std::vector<MachineConfig> machines = DecisionMachines(MachineConfig{});
  for (const MachineConfig &m : CornerBaseMachines(MachineConfig{})) machines.push_back(m);
  for (const MachineConfig &machine : machines) {
    ChipsetModel model_a(machine), model_b(machine);
    const DispatchResult ra = a.Dispatch(model_a);
    const DispatchResult rb = b.Dispatch(model_b);
    ++compared;
    if (ra.Trace == rb.Trace && ra.Status == rb.Status && ra.Faults == rb.Faults) continue;
    if (++differing > max_reports) continue;
    const long at = FirstDifference(ra.Trace, rb.Trace);
    if (format == Format::kJson) {
      os << json{{"machine", MachineJson(machine)},
                 {"first_difference", at < 0 ? json(nullptr) : json(at + 1)},
                 {"status", {StatusName(ra.Status), StatusName(rb.Status)}},
                 {"faults", {ra.Faults, rb.Faults}}}
                .dump()
         << "\n";
      continue;
    }
    const MachineConfig &m = machine;
    fmt::print(os, "Differ: bases {}/{}/{}, PM1_CNT[15:8] {}, board {}\n", Hex(m.Pm1EvtBase, 4),
               Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4), Hex(m.SleepControlHigh, 2),
               Hex(m.BoardStatus.value_or(0xFF), 2));
    if (at >= 0) {
      os << DescribeDifference(ra.Trace, rb.Trace, "first image", "second image");
    } else {
      fmt::print(os, "  same accesses; returned {} / {}; faults {} / {}\n", StatusName(ra.Status),
                 StatusName(rb.Status), ra.Faults.size(), rb.Faults.size());
    }
  }
  if (format == Format::kJson) {
    os << json{{"compared", compared}, {"differing", differing}, {"agree", differing == 0}}.dump()
       << "\n";
  } else if (differing == 0) {
    fmt::print(os, "The images agree on all {} dispatches compared.\n", compared);
  } else {
    fmt::print(os, "The images differ on {} of {} dispatches compared{}.\n", differing, compared,
               differing > max_reports ? fmt::format(" (first {} shown)", max_reports) : "");
  }
  return differing == 0;
}

}  // namespace s3wake::sim
