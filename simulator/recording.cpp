#include "simulator/recording.h"

#include <array>
#include <filesystem>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/Support/SHA256.h>
#include <nlohmann/json.hpp>

#include "model_json/model_json.h"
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

// What a machine file's reader asks of its text before parsing it (its
// size, its nesting), a recorded machine is held to on the text it dumps
// to, so that a recording refuses the machines a machine file refuses, in
// the same words. Only a machine that might break a limit is dumped: a
// bound on its text (each byte of a string escaped at most to six) and its
// depth say so without writing it out.
bool MightBreakMachineFileLimits(const json &v, int depth, std::size_t &bound) {
  switch (v.type()) {
    case json::value_t::object:
    case json::value_t::array:
      if (depth + 1 > kMaxMachineFileNesting) return true;
      bound += 2;
      for (const auto &item : v.items()) {
        if (v.is_object()) bound += 6 * item.key().size() + 4;
        bound += 1;
        if (MightBreakMachineFileLimits(item.value(), depth + 1, bound)) return true;
      }
      break;
    case json::value_t::string: bound += 6 * v.get_ref<const std::string &>().size() + 2; break;
    default: bound += 32; break;
  }
  return bound > kMaxMachineFileBytes;
}

llvm::Expected<MachineConfig> ReadRecordedMachine(const json &machine) {
  if (!machine.is_object()) return BadInput("machine: expected an object");
  std::size_t bound = 0;
  auto read = MightBreakMachineFileLimits(machine, 0, bound) ? ParseMachineFile(machine.dump())
                                                              : ParseMachineJson(machine);
  if (!read) return WithContext("machine", read.takeError());
  // Where to load the image is a machine file's to say, not a recording's:
  // its dispatches ran at the image's base, and replay there.
  if (read->LoadAddress) return BadInput("machine: load_address: a recording's dispatches ran at the image's base");
  return read->Config;
}

llvm::Expected<RecordedDispatch> ReadDispatch(const json &line) {
  RecordedDispatch d;
  auto seen = model_json::DecodeDispatch(line, [&](const json &machine) -> llvm::Error {
    auto config = ReadRecordedMachine(machine);
    if (!config) return config.takeError();
    d.Machine = *config;
    return llvm::Error::success();
  });
  if (!seen) return seen.takeError();
  d.Seen = std::move(*seen);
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
    if (llvm::Error e = model_json::CheckKeys(line, {"schema", "image", "tool", "dispatch_count", "dispatches_sha256"},
                                  "recording")) {
      return std::move(e);
    }
    if (!line["dispatch_count"].is_number_unsigned() || !line["dispatches_sha256"].is_string()) {
      return BadInput("expected dispatch_count as a count and dispatches_sha256 as a string");
    }
    *seal = Seal{line["dispatch_count"].get<std::uint64_t>(), line["dispatches_sha256"].get<std::string>()};
  } else if (llvm::Error e = model_json::CheckKeys(line, {"schema", "image", "tool"}, "recording")) {
    return std::move(e);
  }
  const json &image = line["image"];
  if (llvm::Error e = model_json::CheckKeys(image, {"path", "sha256", "file_bytes"}, "image")) return std::move(e);
  if (!image["path"].is_string() || !image["sha256"].is_string() || !line["tool"].is_string() ||
      !image["file_bytes"].is_number_unsigned()) {
    return BadInput("expected image path, sha256 and tool as strings and file_bytes as a count");
  }
  return Provenance{image["path"].get<std::string>(), image["sha256"].get<std::string>(),
                    image["file_bytes"].get<std::uint64_t>(), line["tool"].get<std::string>()};
}

}  // namespace

// Hashes the file's bytes as a whole, giving 64 hex digits, and keeps only the file name, so the
// same image in another folder yields the same provenance.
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
  first["image"] = {{"path", p.ImageName}, {"sha256", p.Sha256}, {"file_bytes", p.Bytes}};
  first["tool"] = p.Tool;
  std::string lines;
  for (const RecordedDispatch &d : recording.Dispatches) lines += model_json::EncodeDispatch(d.Machine, d.Seen).dump() + "\n";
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
      if (!from) return WithContext(fmt::format("{}:1: not a recording this s3wake reads", path), from.takeError());
      recording.From = std::move(*from);
      recording.Schema = parsed["schema"].get<std::string>();
      recording.Sealed = seal.has_value();
      continue;
    }
    auto dispatch = ReadDispatch(parsed);
    if (!dispatch) return WithContext(fmt::format("{}:{}", path, number), dispatch.takeError());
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
  auto recording = Record((*runner)->Loaded(), machines);
  if (!recording) return recording.takeError();
  if (!IsUtf8(recording->From.ImageName)) {
    return BadInput(fmt::format("{}: the file's name is not UTF-8, which a recording (JSON) cannot hold", Printable(image, 60)));
  }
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
  c.Checked = ProvenanceOf(image);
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
  return CheckAgainst((*runner)->Loaded(), *recording, path, max_reports);
}

}  // namespace s3wake::simulator
