#include "simulator/recording.h"

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/Support/SHA256.h>
#include <nlohmann/json.hpp>

#include "chipset_model/sweep_machines.h"
#include "simulator/dispatch.h"
#include "simulator/machine.h"
#include "simulator/numbers.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"

namespace s3wake::sim {
namespace {

using nlohmann::json;

std::string AccessText(const IoAccess &a) {
  return fmt::format("{} {} {}", OpName(a.Op), Hex(a.Port, 4), Hex(a.Data, std::max(2u, OpWidthBits(a.Op) / 4)));
}

RecordedDispatch Recorded(const MachineConfig &machine, const DispatchReport &r) {
  RecordedDispatch d;
  d.Machine = machine;
  d.End = DispatchEndName(r.Result.End);
  if (r.Result.End == DispatchEnd::kReturned) {
    d.Status = Hex(r.Result.Status, 8);
    d.Outcome = r.ReEnteredS3 ? "re-entered S3" : "boot continues";
  }
  for (const IoAccess &a : r.Result.Trace) d.Trace.push_back(AccessText(a));
  d.Faults = r.Result.Faults;
  return d;
}

json OrNull(const std::string &text) { return text.empty() ? json(nullptr) : json(text); }

json LineJson(const RecordedDispatch &d) {
  return {{"machine", MachineFileJson(d.Machine)}, {"end", d.End},     {"status", OrNull(d.Status)},
          {"outcome", OrNull(d.Outcome)},          {"trace", d.Trace}, {"faults", d.Faults}};
}

// The first thing that differs between a recorded dispatch and a fresh one,
// in the order a reader cares about; empty What when they agree.
RecordedDifference Compare(const RecordedDispatch &recorded, const RecordedDispatch &now) {
  RecordedDifference d;
  d.Line = recorded.Line;
  d.Machine = recorded.Machine;
  for (std::size_t i = 0; i < std::max(recorded.Trace.size(), now.Trace.size()); ++i) {
    const std::string r = i < recorded.Trace.size() ? recorded.Trace[i] : "(nothing)";
    const std::string n = i < now.Trace.size() ? now.Trace[i] : "(nothing)";
    if (r != n) {
      d.What = fmt::format("access #{}", i + 1);
      d.Recorded = r;
      d.Image = n;
      return d;
    }
  }
  const std::pair<const char *, std::pair<std::string, std::string>> fields[] = {
      {"end", {recorded.End, now.End}},
      {"status", {recorded.Status, now.Status}},
      {"outcome", {recorded.Outcome, now.Outcome}},
      {"faults", {json(recorded.Faults).dump(), json(now.Faults).dump()}}};
  for (const auto &[name, values] : fields) {
    if (values.first == values.second) continue;
    d.What = name;
    d.Recorded = values.first.empty() ? "none" : values.first;
    d.Image = values.second.empty() ? "none" : values.second;
    return d;
  }
  return d;
}

llvm::Error CheckKeys(const json &line, std::initializer_list<const char *> keys) {
  if (!line.is_object()) return Fail("expected a JSON object");
  for (const auto &item : line.items()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return item.key() == k; }) == keys.end()) {
      return Fail(fmt::format("unknown key \"{}\"", Echo(item.key())));
    }
  }
  for (const char *key : keys) {
    if (!line.contains(key)) return Fail(fmt::format("missing \"{}\"", key));
  }
  return llvm::Error::success();
}

llvm::Expected<std::string> StringOrNull(const json &line, const char *key) {
  const json &value = line.at(key);
  if (value.is_null()) return std::string();
  if (!value.is_string()) return Fail(fmt::format("{}: expected a string or null", key));
  return value.get<std::string>();
}

llvm::Expected<std::vector<std::string>> Strings(const json &line, const char *key) {
  const json &value = line.at(key);
  std::vector<std::string> out;
  if (!value.is_array()) return Fail(fmt::format("{}: expected an array of strings", key));
  for (const json &item : value) {
    if (!item.is_string()) return Fail(fmt::format("{}: expected an array of strings", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

llvm::Expected<Provenance> ReadProvenance(const json &line) {
  if (llvm::Error e = CheckKeys(line, {"recording"})) return std::move(e);
  const json &r = line.at("recording");
  if (llvm::Error e = CheckKeys(r, {"image", "sha256", "bytes", "tool"})) return Fail("recording: " + llvm::toString(std::move(e)));
  if (!r["image"].is_string() || !r["sha256"].is_string() || !r["tool"].is_string() ||
      !r["bytes"].is_number_unsigned()) {
    return Fail("recording: expected image, sha256 and tool as strings and bytes as a count");
  }
  return Provenance{r["image"].get<std::string>(), r["sha256"].get<std::string>(), r["bytes"].get<std::uint64_t>(),
                    r["tool"].get<std::string>()};
}

llvm::Expected<RecordedDispatch> ReadDispatch(const json &line) {
  if (llvm::Error e = CheckKeys(line, {"machine", "end", "status", "outcome", "trace", "faults"})) return std::move(e);
  if (!line["machine"].is_object()) return Fail("machine: expected an object");
  auto machine = ParseMachineFile(line["machine"].dump());
  if (!machine) return Fail("machine: " + llvm::toString(machine.takeError()));
  RecordedDispatch d;
  d.Machine = machine->Config;
  auto end = StringOrNull(line, "end");
  auto status = StringOrNull(line, "status");
  auto outcome = StringOrNull(line, "outcome");
  auto trace = Strings(line, "trace");
  auto faults = Strings(line, "faults");
  if (!end) return end.takeError();
  if (!status) return status.takeError();
  if (!outcome) return outcome.takeError();
  if (!trace) return trace.takeError();
  if (!faults) return faults.takeError();
  d.End = *end;
  d.Status = *status;
  d.Outcome = *outcome;
  d.Trace = std::move(*trace);
  d.Faults = std::move(*faults);
  return d;
}

}  // namespace

const char *ToolVersion() { return "s3wake " S3WAKE_TOOL_VERSION; }

Provenance ProvenanceOf(const PeImage &image) {
  const std::array<std::uint8_t, 32> digest = llvm::SHA256::hash(image.File.Bytes());
  return {std::filesystem::path(image.Path()).filename().string(), llvm::toHex(digest, /*LowerCase=*/true),
          image.File.Bytes().size(), ToolVersion()};
}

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
      m.SleepTypeByte = sleep;
      m.BoardStatus = board;
      machines.push_back(m);
    }
  }
  for (const MachineConfig &m : CornerBaseMachines(bases)) machines.push_back(m);
  return machines;
}

Recording Record(ImageRunner &runner, const std::vector<MachineConfig> &machines) {
  Recording recording;
  recording.From = ProvenanceOf(runner.Image());
  for (const MachineConfig &machine : machines) {
    ChipsetModel model(machine);
    const DispatchReport r = DispatchOn(runner, model, machine, 1);
    recording.Clean = recording.Clean && r.Result.KeptContract();
    recording.Dispatches.push_back(Recorded(machine, r));
  }
  return recording;
}

std::string RecordingText(const Recording &recording) {
  const Provenance &p = recording.From;
  std::string text =
      json{{"recording", {{"image", p.Image}, {"sha256", p.Sha256}, {"bytes", p.Bytes}, {"tool", p.Tool}}}}.dump() +
      "\n";
  for (const RecordedDispatch &d : recording.Dispatches) text += LineJson(d).dump() + "\n";
  return text;
}

llvm::Expected<Recording> ReadRecording(const std::string &path) {
  auto text = files::ReadText(path, kMaxRecordingBytes);
  if (!text) return text.takeError();
  // Every line is read and checked before anything runs: a broken file is
  // bad input, reported once, not a half-done comparison.
  Recording recording;
  std::istringstream lines(*text);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.empty()) continue;
    json parsed;
    try {
      parsed = json::parse(line);
    } catch (const json::parse_error &e) {
      return Fail(fmt::format("{}: not JSON Lines at line {}: not valid JSON at byte {} of the line", path, number,
                              e.byte));
    }
    if (number == 1) {
      auto from = ReadProvenance(parsed);
      if (!from) {
        return Fail(fmt::format("{}:1: not a recording: {} (its first line says which image was recorded)", path,
                                llvm::toString(from.takeError())));
      }
      recording.From = std::move(*from);
      continue;
    }
    auto dispatch = ReadDispatch(parsed);
    if (!dispatch) return Fail(fmt::format("{}:{}: {}", path, number, llvm::toString(dispatch.takeError())));
    dispatch->Line = number;
    recording.Dispatches.push_back(std::move(*dispatch));
  }
  if (number == 0) return Fail(fmt::format("{}: empty: not a recording", path));
  if (recording.Dispatches.empty()) return Fail(fmt::format("{}: no recorded dispatches", path));
  return recording;
}

llvm::Expected<RecordReport> RecordToFile(const std::string &image, const std::vector<MachineConfig> &machines,
                                          const std::string &output, const std::vector<std::string> &inputs) {
  if (llvm::Error e = files::RefuseOverwritingAnInput(output, inputs)) return std::move(e);
  auto runner = OpenRunner(image);
  if (!runner) return runner.takeError();
  const Recording recording = Record(**runner, machines);
  if (llvm::Error e = files::WriteOutput(output, RecordingText(recording))) return std::move(e);
  return RecordReport{image, output, recording.From, recording.Dispatches.size(), recording.Clean};
}

RecordingComparison CheckAgainst(ImageRunner &runner, const Recording &recording, const std::string &path,
                                 std::size_t max_reports) {
  RecordingComparison c;
  c.Path = path;
  c.Recorded = recording.From;
  c.Image = ProvenanceOf(runner.Image());
  c.MaxReports = max_reports;
  for (const RecordedDispatch &recorded : recording.Dispatches) {
    ChipsetModel model(recorded.Machine);
    const RecordedDifference d = Compare(recorded, Recorded(recorded.Machine, DispatchOn(runner, model, recorded.Machine, 1)));
    ++c.Compared;
    if (d.What.empty()) continue;
    if (++c.Differing <= max_reports) c.Shown.push_back(d);
  }
  return c;
}

llvm::Expected<RecordingComparison> CheckAgainstFile(const std::string &image, const std::string &path,
                                                     std::size_t max_reports) {
  auto runner = OpenRunner(image);
  if (!runner) return runner.takeError();
  auto recording = ReadRecording(path);
  if (!recording) return recording.takeError();
  return CheckAgainst(**runner, *recording, path, max_reports);
}

}  // namespace s3wake::sim
