#include "simulator/recording.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "chipset_model/sweep_machines.h"
#include "simulator/numbers.h"

namespace s3wake::sim {
namespace {

using nlohmann::json;

llvm::Error Fail(const std::string &message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), message);
}

// The machine in a machine file's own words, so a recorded line's machine
// can be run with `--machine` as it stands.
json MachineFileJson(const MachineConfig &m) {
  return {{"pm1_evt_base", Hex(m.Pm1EvtBase, 4)},
          {"pm1_cnt_base", Hex(m.Pm1CntBase, 4)},
          {"gpe0_base", Hex(m.Gpe0Base, 4)},
          {"sleep_type_byte", Hex(m.SleepControlHigh, 2)},
          {"board", m.BoardStatus ? json(Hex(*m.BoardStatus, 2)) : json(nullptr)},
          {"pm1_en", Hex(m.Pm1En, 4)},
          {"gpe0_en", Hex(m.Gpe0En, 8)}};
}

std::string AccessText(const IoAccess &a) {
  return fmt::format("{} {} {}", OpName(a.Op), Hex(a.Port, 4),
                     Hex(a.Data, std::max(2u, OpWidthBits(a.Op) / 4)));
}

json Line(const MachineConfig &machine, const DispatchRecord &r) {
  json trace = json::array();
  for (const IoAccess &a : r.Result.Trace) trace.push_back(AccessText(a));
  const bool returned = r.Result.End == DispatchEnd::kReturned;
  return {{"machine", MachineFileJson(machine)},
          {"end", DispatchEndName(r.Result.End)},
          {"status", returned ? json(Hex(r.Result.Status, 8)) : json(nullptr)},
          {"outcome", returned ? json(r.ReEnteredS3 ? "re-entered S3" : "boot continues") : json(nullptr)},
          {"trace", trace},
          {"faults", r.Result.Faults}};
}

std::string MachineText(const MachineConfig &m) {
  return fmt::format("bases {}/{}/{}, PM1_CNT[15:8] {}, board {}", Hex(m.Pm1EvtBase, 4),
                     Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4), Hex(m.SleepControlHigh, 2),
                     m.BoardStatus ? Hex(*m.BoardStatus, 2) : "none");
}

// The first thing that differs between a recorded line and a fresh one, or
// empty when they agree. Fields in the order a reader cares about.
std::string FirstDifference(const json &recorded, const json &now) {
  const json &rt = recorded.at("trace"), &nt = now.at("trace");
  for (std::size_t i = 0; i < std::max(rt.size(), nt.size()); ++i) {
    const std::string r = i < rt.size() ? rt[i].get<std::string>() : "(nothing)";
    const std::string n = i < nt.size() ? nt[i].get<std::string>() : "(nothing)";
    if (r != n) return fmt::format("access #{}: recorded {}, image {}", i + 1, r, n);
  }
  for (const char *key : {"end", "status", "outcome", "faults"}) {
    if (recorded.at(key) != now.at(key)) {
      return fmt::format("{}: recorded {}, image {}", key, recorded.at(key).dump(), now.at(key).dump());
    }
  }
  return "";
}

llvm::Error CheckLine(const json &line) {
  if (!line.is_object()) return Fail("expected a JSON object");
  for (const auto &[key, value] : line.items()) {
    if (key == "machine") {
      if (!value.is_object()) return Fail("machine: expected an object");
    } else if (key == "end" || key == "status" || key == "outcome") {
      if (!value.is_string() && !value.is_null()) return Fail(key + ": expected a string or null");
    } else if (key == "trace" || key == "faults") {
      if (!value.is_array()) return Fail(key + ": expected an array of strings");
      for (const json &item : value) {
        if (!item.is_string()) return Fail(key + ": expected an array of strings");
      }
    } else {
      return Fail(fmt::format("unknown key \"{}\"", key));
    }
  }
  for (const char *key : {"machine", "end", "status", "outcome", "trace", "faults"}) {
    if (!line.contains(key)) return Fail(fmt::format("missing \"{}\"", key));
  }
  return llvm::Error::success();
}

}  // namespace

std::vector<MachineConfig> RecordedMachines(const MachineConfig &bases) {
  // The sleep bytes the rule must tell apart: cold boot, the S3 resume, SLP_EN
  // still set, one bit either side of SLP_TYP, and the other sleep types.
  const std::uint8_t sleep_bytes[] = {0x00, 0x0C, 0x2C, 0x0D, 0x8C, 0x04, 0x10, 0x14};
  // Bit 4 clear alone, every bit but bit 4, bit 4 alone, all set, no device.
  const std::optional<std::uint8_t> boards[] = {0x00, 0xEF, 0x10, 0xFF, std::nullopt};
  std::vector<MachineConfig> machines;
  for (const std::uint8_t sleep : sleep_bytes) {
    for (const auto &board : boards) {
      MachineConfig m = bases;
      m.SleepControlHigh = sleep;
      m.BoardStatus = board;
      machines.push_back(m);
    }
  }
  for (const MachineConfig &m : CornerBaseMachines(bases)) machines.push_back(m);
  return machines;
}

bool Record(std::ostream &os, ImageRunner &runner, const std::vector<MachineConfig> &machines) {
  bool clean = true;
  for (const MachineConfig &machine : machines) {
    ChipsetModel model(machine);
    const DispatchRecord r = DispatchOn(runner, model, machine, 1);
    clean = clean && r.Result.KeptContract();
    os << Line(machine, r).dump() << "\n";
  }
  return clean;
}

llvm::Expected<bool> CheckAgainst(std::ostream &os, ImageRunner &runner, const std::string &path,
                                  std::size_t max_reports, Format format) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("{}: cannot open the recording", path));
  std::string text;
  text.resize(kMaxRecordingBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Fail(fmt::format("{}: cannot read the recording", path));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRecordingBytes) {
    return Fail(fmt::format("{}: more than {} bytes: not a recording", path, kMaxRecordingBytes));
  }

  // Every line is read and checked before anything runs: a broken file is
  // bad input, reported once, not a half-done comparison.
  struct Entry {
    std::size_t LineNumber;
    json Recorded;
    MachineConfig Machine;
  };
  std::vector<Entry> entries;
  std::istringstream lines(text);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.empty()) continue;
    auto fail = [&](const std::string &why) {
      return Fail(fmt::format("{}:{}: {}", path, number, why));
    };
    json recorded;
    try {
      recorded = json::parse(line);
    } catch (const json::exception &e) {
      return fail(fmt::format("not valid JSON: {}", e.what()));
    }
    if (llvm::Error err = CheckLine(recorded)) return fail(llvm::toString(std::move(err)));
    auto machine = ParseMachineFile(recorded["machine"].dump());
    if (!machine) return fail("machine: " + llvm::toString(machine.takeError()));
    entries.push_back({number, std::move(recorded), machine->Config});
  }
  if (entries.empty()) return Fail(fmt::format("{}: no recorded dispatches", path));

  std::size_t differing = 0;
  for (const Entry &e : entries) {
    ChipsetModel model(e.Machine);
    const json now = Line(e.Machine, DispatchOn(runner, model, e.Machine, 1));
    const std::string difference = FirstDifference(e.Recorded, now);
    if (difference.empty()) continue;
    if (++differing > max_reports) continue;
    if (format == Format::kJson) {
      os << json{{"line", e.LineNumber}, {"machine", e.Recorded["machine"]}, {"difference", difference}}.dump()
         << "\n";
    } else {
      fmt::print(os, "Line {} ({}): {}\n", e.LineNumber, MachineText(e.Machine), difference);
    }
  }
  if (format == Format::kJson) {
    os << json{{"recording", path}, {"compared", entries.size()}, {"differing", differing}}.dump() << "\n";
  } else if (differing == 0) {
    fmt::print(os, "The image matches all {} recorded dispatches in {}.\n", entries.size(), path);
  } else {
    fmt::print(os, "The image differs from {} of {} recorded dispatches in {}{}.\n", differing,
               entries.size(), path,
               differing > max_reports ? fmt::format(" (first {} shown)", max_reports) : "");
  }
  return differing == 0;
}

}  // namespace s3wake::sim
