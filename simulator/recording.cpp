#include "simulator/recording.h"

#include <array>
#include <filesystem>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/Support/SHA256.h>
#include <nlohmann/json.hpp>

#include "chipset_model/values.h"
#include "simulator/machine.h"
#include "support/error.h"
#include "support/files.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/value_json.h"
#include "support/version.h"
#include "sweep/sweep_runner.h"

namespace s3wake::simulator {
namespace {

using nlohmann::json;

// A recorded dispatch in the one vocabulary: the fields every report gives
// a dispatch's outcome.
nlohmann::ordered_json LineJson(const RecordedDispatch &d) {
  const DispatchResult &r = d.Seen.Result;
  const bool returned = r.End == DispatchEnd::kReturned;
  std::vector<Value> accesses, breaches;
  for (const IoAccess &a : r.Trace) accesses.push_back(AccessValue(a));
  for (const Breach &b : r.Breaches) breaches.push_back(BreachValue(b));
  return ToJson(Value::Object(
      {{"machine", MachineValue(d.Machine)},
       {"end", Value::Token(DispatchEndToken(r.End))},
       {"status", returned ? AddressValue(r.Status) : Value::Null()},
       {"afterwards", returned ? Value::Token(d.Seen.ReEnteredS3 ? "re_entered_s3" : "boot_continues") : Value::Null()},
       {"accesses", Value::List(std::move(accesses))},
       {"breaches", Value::List(std::move(breaches))}}));
}

llvm::Error CheckKeys(const json &line, std::initializer_list<const char *> keys, const char *what) {
  if (!line.is_object()) return BadInput(fmt::format("{}: expected a JSON object", what));
  for (const auto &item : line.items()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return item.key() == k; }) == keys.end()) {
      return BadInput(fmt::format("{}: unknown key \"{}\"", what, Echo(item.key())));
    }
  }
  for (const char *key : keys) {
    if (!line.contains(key)) return BadInput(fmt::format("{}: missing \"{}\"", what, key));
  }
  return llvm::Error::success();
}

llvm::Expected<std::uint64_t> HexField(const json &object, const char *key, std::uint64_t max) {
  const json &value = object.at(key);
  if (!value.is_string()) return BadInput(fmt::format("{}: expected a hex string", key));
  auto parsed = ParseHex(value.get<std::string>(), max);
  if (!parsed) return BadInput(fmt::format("{}: {}", key, llvm::toString(parsed.takeError())));
  return parsed;
}

llvm::Expected<IoAccess> ReadAccess(const json &a) {
  if (llvm::Error e = CheckKeys(a, {"op", "width", "port", "value"}, "access")) return std::move(e);
  if (!a["op"].is_string()) return BadInput("access: op: expected a CPU I/O member's name");
  std::optional<IoOp> op;
  for (unsigned i = 0; i <= static_cast<unsigned>(IoOp::kMemWrite); ++i) {
    if (a["op"] == OpName(static_cast<IoOp>(i))) op = static_cast<IoOp>(i);
  }
  if (!op) return BadInput(fmt::format("access: op: {} is no CPU I/O member", Echo(a["op"].get<std::string>())));
  if (!a["width"].is_number_unsigned() || a["width"].get<unsigned>() != OpWidthBits(*op)) {
    return BadInput(fmt::format("access: width: {} does not make {} bits", a["width"].dump(), OpWidthBits(*op)));
  }
  auto port = HexField(a, "port", UINT64_MAX);
  if (!port) return port.takeError();
  auto value = HexField(a, "value", UINT64_MAX);
  if (!value) return value.takeError();
  return IoAccess{*op, *port, *value};
}

llvm::Expected<Breach> ReadBreach(const json &b) {
  if (!b.is_object() || !b.contains("breach") || !b["breach"].is_string()) {
    return BadInput("breach: expected an object with a \"breach\" kind");
  }
  Breach out;
  bool known = false;
  for (unsigned i = 0; i <= static_cast<unsigned>(BreachKind::kStatusNotSuccess); ++i) {
    if (b["breach"] == BreachToken(static_cast<BreachKind>(i))) {
      out.Kind = static_cast<BreachKind>(i);
      known = true;
    }
  }
  if (!known) return BadInput(fmt::format("breach: {} is no kind of breach", Echo(b["breach"].get<std::string>())));
  for (const auto &item : b.items()) {
    const std::string &key = item.key();
    const json &v = item.value();
    if (key == "breach") continue;
    if (key == "member" || key == "register" || key == "detail") {
      if (v.is_null()) continue;
      if (!v.is_string()) return BadInput(fmt::format("breach: {}: expected a string", key));
      (key == "detail" ? out.Detail : out.Member) = v.get<std::string>();
      continue;
    }
    if (key == "region") {
      bool region = false;
      for (unsigned i = 0; i <= static_cast<unsigned>(GuestRegion::kFoundationTables); ++i) {
        if (v == RegionToken(static_cast<GuestRegion>(i))) {
          out.Region = static_cast<GuestRegion>(i);
          region = true;
        }
      }
      if (!region) return BadInput("breach: region: not a region of the guest");
      continue;
    }
    if (key == "bytes" || key == "vector" || key == "instruction_limit") {
      if (!v.is_number_unsigned()) return BadInput(fmt::format("breach: {}: expected a count", key));
      if (key == "bytes") {
        out.Size = v.get<std::uint32_t>();
      } else {
        out.Value = v.get<std::uint64_t>();
      }
      continue;
    }
    auto number = HexField(b, key.c_str(), UINT64_MAX);
    if (!number) return BadInput("breach: " + llvm::toString(number.takeError()));
    if (key == "address" || key == "port") {
      out.Address = *number;
    } else if (key == "expected_address" || key == "expected_value") {
      out.Expected = *number;
    } else if (key == "value" || key == "status" || key == "esp") {
      out.Value = *number;
    } else {
      return BadInput(fmt::format("breach: unknown key \"{}\"", Echo(key)));
    }
  }
  return out;
}

llvm::Expected<RecordedDispatch> ReadDispatch(const json &line) {
  if (llvm::Error e = CheckKeys(line, {"machine", "end", "status", "afterwards", "accesses", "breaches"}, "dispatch")) {
    return std::move(e);
  }
  if (!line["machine"].is_object()) return BadInput("machine: expected an object");
  auto machine = ParseMachineFile(line["machine"].dump());
  if (!machine) return BadInput("machine: " + llvm::toString(machine.takeError()));
  RecordedDispatch d;
  d.Machine = machine->Config;
  DispatchResult &r = d.Seen.Result;
  bool end = false;
  for (const DispatchEnd e : {DispatchEnd::kReturned, DispatchEnd::kFaulted, DispatchEnd::kNoReturn}) {
    if (line["end"] == DispatchEndToken(e)) {
      r.End = e;
      end = true;
    }
  }
  if (!end) return BadInput("end: expected returned, faulted or no_return");
  const bool returned = r.End == DispatchEnd::kReturned;
  if (returned) {
    auto status = HexField(line, "status", UINT64_MAX);
    if (!status) return status.takeError();
    r.Status = *status;
    const json &after = line["afterwards"];
    if (after != "re_entered_s3" && after != "boot_continues") {
      return BadInput("afterwards: expected re_entered_s3 or boot_continues for a dispatch that returned");
    }
    d.Seen.ReEnteredS3 = after == "re_entered_s3";
  } else if (!line["status"].is_null() || !line["afterwards"].is_null()) {
    return BadInput("status and afterwards: expected null for a dispatch that did not return");
  }
  if (!line["accesses"].is_array()) return BadInput("accesses: expected an array");
  for (const json &a : line["accesses"]) {
    auto access = ReadAccess(a);
    if (!access) return access.takeError();
    r.Trace.push_back(*access);
  }
  if (!line["breaches"].is_array()) return BadInput("breaches: expected an array");
  for (const json &b : line["breaches"]) {
    auto breach = ReadBreach(b);
    if (!breach) return breach.takeError();
    r.Breaches.push_back(std::move(*breach));
  }
  return d;
}

// The seal: the SHA-256 of the dispatch lines' bytes, each with its newline.
std::string LinesDigest(llvm::StringRef lines) {
  const std::array<std::uint8_t, 32> digest = llvm::SHA256::hash(llvm::arrayRefFromStringRef(lines));
  return llvm::toHex(digest, /*LowerCase=*/true);
}

// What the first line says of the lines after it.
struct Seal {
  std::uint64_t Count = 0;
  std::string Sha256;
};

llvm::Expected<Provenance> ReadProvenance(const json &line, std::optional<Seal> *seal) {
  if (line.is_object() && !line.contains("schema") && line.contains("recording")) {
    // What an s3wake before the versioned vocabulary wrote.
    return BadInput("a recording in the first format: its first line has no \"schema\", and its dispatches keep their "
                "accesses as text and their faults as prose; record the image again with this s3wake");
  }
  if (!line.is_object() || !line.contains("schema")) return BadInput("its first line has no \"schema\"");
  const bool sealed = line["schema"] == kRecordingSchema ||
                      std::find(std::begin(kOlderSealedRecordingSchemas), std::end(kOlderSealedRecordingSchemas),
                                line["schema"]) != std::end(kOlderSealedRecordingSchemas);
  if (!sealed && std::find(std::begin(kUnsealedRecordingSchemas), std::end(kUnsealedRecordingSchemas),
                           line["schema"]) == std::end(kUnsealedRecordingSchemas)) {
    return BadInput(fmt::format("its schema is {}, not {}", Echo(line["schema"].dump()), kRecordingSchema));
  }
  if (sealed) {
    if (llvm::Error e = CheckKeys(line, {"schema", "image", "tool", "dispatch_count", "dispatches_sha256"},
                                  "recording")) {
      return std::move(e);
    }
    if (!line["dispatch_count"].is_number_unsigned() || !line["dispatches_sha256"].is_string()) {
      return BadInput("expected dispatch_count as a count and dispatches_sha256 as a string");
    }
    *seal = Seal{line["dispatch_count"].get<std::uint64_t>(), line["dispatches_sha256"].get<std::string>()};
  } else if (llvm::Error e = CheckKeys(line, {"schema", "image", "tool"}, "recording")) {
    return std::move(e);
  }
  const json &image = line["image"];
  if (llvm::Error e = CheckKeys(image, {"path", "sha256", "file_bytes"}, "image")) return std::move(e);
  if (!image["path"].is_string() || !image["sha256"].is_string() || !line["tool"].is_string() ||
      !image["file_bytes"].is_number_unsigned()) {
    return BadInput("expected image path, sha256 and tool as strings and file_bytes as a count");
  }
  return Provenance{image["path"].get<std::string>(), image["sha256"].get<std::string>(),
                    image["file_bytes"].get<std::uint64_t>(), line["tool"].get<std::string>()};
}

}  // namespace

Provenance ProvenanceOf(const PeImage &image) {
  const std::array<std::uint8_t, 32> digest = llvm::SHA256::hash(image.File.Bytes());
  return {std::filesystem::path(image.Path()).filename().string(), llvm::toHex(digest, /*LowerCase=*/true),
          image.File.Bytes().size(), ToolVersion()};
}

llvm::Expected<Recording> Record(const PeImage &image, const std::vector<sweep::SweepCase> &machines) {
  Recording recording;
  recording.From = ProvenanceOf(image);
  llvm::Error e = sweep::Run({RunnerMaker(image)}, machines, {}, [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
    RecordedDispatch d;
    d.Machine = machines[i].Machine;
    d.Seen = r[0];
    recording.Clean = recording.Clean && d.Seen.Result.KeptContract();
    recording.Dispatches.push_back(std::move(d));
    return true;
  });
  if (e) return std::move(e);
  return recording;
}

std::string RecordingText(const Recording &recording) {
  const Provenance &p = recording.From;
  nlohmann::ordered_json first = {{"schema", kRecordingSchema}};
  first["image"] = {{"path", p.Image}, {"sha256", p.Sha256}, {"file_bytes", p.Bytes}};
  first["tool"] = p.Tool;
  std::string lines;
  for (const RecordedDispatch &d : recording.Dispatches) lines += LineJson(d).dump() + "\n";
  first["dispatch_count"] = recording.Dispatches.size();
  first["dispatches_sha256"] = LinesDigest(lines);
  return first.dump() + "\n" + lines;
}

llvm::Expected<Recording> ReadRecording(const std::string &path) {
  auto text = files::ReadText(path, kMaxRecordingBytes);
  if (!text) return text.takeError();
  // Every line is read and checked before anything runs: a broken file is
  // bad input, reported once, not a half-done comparison.
  Recording recording;
  std::optional<Seal> seal;
  std::istringstream lines(*text);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.empty()) continue;
    json parsed;
    try {
      parsed = json::parse(line);
    } catch (const json::parse_error &e) {
      return BadInput(fmt::format("{}: not JSON Lines at line {}: not valid JSON at byte {} of the line", path, number,
                              e.byte));
    }
    if (number == 1) {
      auto from = ReadProvenance(parsed, &seal);
      if (!from) return BadInput(fmt::format("{}:1: not a recording this s3wake reads: {}", path, llvm::toString(from.takeError())));
      recording.From = std::move(*from);
      recording.Schema = parsed["schema"].get<std::string>();
      recording.Sealed = seal.has_value();
      continue;
    }
    auto dispatch = ReadDispatch(parsed);
    if (!dispatch) return BadInput(fmt::format("{}:{}: {}", path, number, llvm::toString(dispatch.takeError())));
    dispatch->Line = number;
    recording.Clean = recording.Clean && dispatch->Seen.Result.KeptContract();
    recording.Dispatches.push_back(std::move(*dispatch));
  }
  if (number == 0) return BadInput(fmt::format("{}: empty: not a recording", path));
  if (seal) {
    // A recording cut short, or with a line repeated or dropped, holds
    // another number of dispatches; one edited, other bytes.
    if (seal->Count != recording.Dispatches.size()) {
      return BadInput(fmt::format("{}: not the whole recording: its first line says {} dispatches, the file holds {}",
                                  path, seal->Count, recording.Dispatches.size()));
    }
    const std::size_t first_end = text->find('\n');
    const std::string digest =
        LinesDigest(first_end == std::string::npos ? llvm::StringRef() : llvm::StringRef(*text).substr(first_end + 1));
    if (digest != seal->Sha256) {
      return BadInput(fmt::format("{}: edited: its dispatch lines' SHA-256 is {}, its first line says {}", path,
                                  digest, Echo(seal->Sha256)));
    }
  }
  if (recording.Dispatches.empty()) return BadInput(fmt::format("{}: no recorded dispatches", path));
  return recording;
}

llvm::Expected<RecordReport> RecordToFile(const std::string &image, const std::vector<sweep::SweepCase> &machines,
                                          const std::string &output, const std::vector<std::string> &inputs) {
  if (llvm::Error e = files::RefuseOverwritingAnInput(output, inputs)) return std::move(e);
  auto runner = ImageRunner::Load(image);
  if (!runner) return runner.takeError();
  auto recording = Record((*runner)->Image(), machines);
  if (!recording) return recording.takeError();
  // A verb that fails writes nothing: a recording of dispatches that broke
  // the contract is no behaviour to hold another image to, and the file at
  // `output` stays as it was.
  if (recording->Clean) {
    if (llvm::Error e = files::WriteOutput(output, RecordingText(*recording))) return std::move(e);
  }
  return RecordReport{image, output, recording->From, recording->Dispatches.size(), recording->Clean};
}

llvm::Expected<RecordingComparison> CheckAgainst(const PeImage &image, const Recording &recording,
                                                 const std::string &path, std::size_t max_reports) {
  RecordingComparison c;
  c.Path = path;
  c.Recorded = recording.From;
  c.Sealed = recording.Sealed;
  c.Schema = recording.Schema;
  c.Image = ProvenanceOf(image);
  c.ImagePath = image.Path();
  c.MaxReports = max_reports;
  std::vector<sweep::SweepCase> machines;
  for (const RecordedDispatch &recorded : recording.Dispatches) machines.push_back({recorded.Machine, {}});
  llvm::Error e = sweep::Run({RunnerMaker(image)}, machines, {}, [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
    const RecordedDispatch &recorded = recording.Dispatches[i];
    ++c.Compared;
    const auto where = sweep::FirstDisagreement(recorded.Seen, r[0]);
    if (where && ++c.Differing <= max_reports) {
      c.Shown.push_back({recorded.Line, recorded.Machine, *where, recorded.Seen, r[0]});
    }
    return true;
  });
  if (e) return std::move(e);
  return c;
}

llvm::Expected<RecordingComparison> CheckAgainstFile(const std::string &image, const std::string &path,
                                                     std::size_t max_reports) {
  // The image is opened first: one that cannot run is refused before the
  // recording is read.
  auto runner = ImageRunner::Load(image);
  if (!runner) return runner.takeError();
  auto recording = ReadRecording(path);
  if (!recording) return recording.takeError();
  return CheckAgainst((*runner)->Image(), *recording, path, max_reports);
}

}  // namespace s3wake::simulator
