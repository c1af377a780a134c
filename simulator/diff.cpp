#include "simulator/diff.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "chipset_model/sweep_machines.h"
#include "image_check/image_check.h"
#include "simulator/numbers.h"

namespace s3wake::sim {
namespace {

using nlohmann::json;

// Dispatches run in slices, one thread per image: both cores work, and
// --first and the progress line need only wait for one slice.
constexpr std::size_t kSlice = 2048;

struct Ran {
  DispatchResult Result;
  bool ReEnteredS3 = false;
};

void RunSlice(ImageRunner &runner, const std::vector<MachineConfig> &machines, std::size_t first,
              std::size_t last, std::vector<Ran> *out) {
  out->resize(last - first);
  for (std::size_t i = first; i < last; ++i) {
    ChipsetModel model(machines[i]);
    Ran &ran = (*out)[i - first];
    ran.Result = runner.Dispatch(model);
    ran.ReEnteredS3 = model.S3Entries() > 0;
  }
}

bool Same(const Ran &a, const Ran &b) {
  const DispatchResult &ra = a.Result, &rb = b.Result;
  return ra.End == rb.End && (ra.End != DispatchEnd::kReturned || ra.Status == rb.Status) &&
         a.ReEnteredS3 == b.ReEnteredS3 && ra.Trace == rb.Trace && ra.Faults == rb.Faults;
}

DispatchRecord AsRecord(const MachineConfig &machine, const Ran &ran) {
  DispatchRecord r;
  r.Machine = machine;
  r.Result = ran.Result;
  r.ReEnteredS3 = ran.ReEnteredS3;
  return r;
}

// The groups a summary counts differing inputs in. The decision sweep
// splits on what the rule looks at: the sleep byte being 0x0C, and bit 4
// of the board status. A corner machine belongs to its block and corner.
struct Group {
  std::string Name;
  std::size_t Differing = 0, Total = 0;
  std::vector<std::string> Corners;  // the corners that differ, for a corner group
};

std::string DecisionGroup(const MachineConfig &m) {
  const bool resume = m.SleepControlHigh == 0x0C;
  const bool allows = m.BoardStatus && (*m.BoardStatus & 0x10) == 0;
  return fmt::format("{} \u00d7 board statuses with bit 4 {}",
                     resume ? "sleep byte 0x0C" : "sleep bytes other than 0x0C",
                     allows ? "clear" : "set");
}

// The block a corner machine moved, and the corner it moved it to. The
// corner sweep moves exactly one block away from the user's bases; a corner
// equal to the user's base moves nothing and counts as the last block.
std::pair<std::string, std::string> CornerOf(const MachineConfig &m, const MachineConfig &bases) {
  if (m.Pm1EvtBase != bases.Pm1EvtBase) return {"PM1_EVT_BLK", Hex(m.Pm1EvtBase, 4)};
  if (m.Pm1CntBase != bases.Pm1CntBase) return {"PM1_CNT_BLK", Hex(m.Pm1CntBase, 4)};
  return {"GPE0_BLK", Hex(m.Gpe0Base, 4)};
}

void ReportTable(std::ostream &os, const MachineConfig &m, const Ran &a, const Ran &b) {
  fmt::print(os, "Differ: bases {}/{}/{}, PM1_CNT[15:8] {}, board {}\n", Hex(m.Pm1EvtBase, 4),
             Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4), Hex(m.SleepControlHigh, 2),
             m.BoardStatus ? Hex(*m.BoardStatus, 2) : "none");
  fmt::print(os, "  first image:  {}\n", OutcomeText(AsRecord(m, a)));
  fmt::print(os, "  second image: {}\n", OutcomeText(AsRecord(m, b)));
  const long at = FirstDifference(a.Result.Trace, b.Result.Trace);
  if (at >= 0) {
    os << DescribeDifference(a.Result.Trace, b.Result.Trace, "first image", "second image");
  } else {
    fmt::print(os, "  same {} access{}\n", a.Result.Trace.size(), a.Result.Trace.size() == 1 ? "" : "es");
  }
  for (const auto &[label, ran, other] :
       {std::tuple{"first image", &a, &b}, std::tuple{"second image", &b, &a}}) {
    for (const std::string &fault : ran->Result.Faults) {
      if (std::find(other->Result.Faults.begin(), other->Result.Faults.end(), fault) ==
          other->Result.Faults.end()) {
        fmt::print(os, "  {} breaks the contract: {}\n", label, fault);
      }
    }
  }
}

json ReportJson(const MachineConfig &m, const Ran &a, const Ran &b) {
  const long at = FirstDifference(a.Result.Trace, b.Result.Trace);
  auto side = [&](const Ran &r) {
    json j = DispatchJson(AsRecord(m, r));
    j.erase("dispatch");
    j.erase("machine");
    j.erase("before");
    j.erase("after");
    return j;
  };
  return {{"machine", MachineJson(m)},
          {"first_difference", at < 0 ? json(nullptr) : json(at + 1)},
          {"first", side(a)},
          {"second", side(b)}};
}

}  // namespace

namespace {

// The evidence on one line, without a leading "<property>: " of its own.
std::string Joined(const image_check::Property &p) {
  std::string out;
  for (const std::string &line : p.Evidence) out += (out.empty() ? "" : "; ") + line;
  const std::string own = std::string(image_check::PropertyName(p.Id)) + ": ";
  if (out.rfind(own, 0) == 0) out.erase(0, own.size());
  return out;
}

}  // namespace

std::vector<std::string> HeaderDifferences(const PeImage &a, const PeImage &b) {
  std::vector<std::string> out;
  auto field = [&](const char *name, std::uint64_t x, std::uint64_t y, unsigned digits) {
    if (x != y) out.push_back(fmt::format("{}: {} / {}", name, Hex(x, digits), Hex(y, digits)));
  };
  const pe::Headers &ha = a.File.Header(), &hb = b.File.Header();
  field("ImageBase", ha.ImageBase, hb.ImageBase, 8);
  field("AddressOfEntryPoint", ha.AddressOfEntryPoint, hb.AddressOfEntryPoint, 8);
  field("Subsystem", ha.Subsystem, hb.Subsystem, 4);
  field("SizeOfImage", ha.SizeOfImage, hb.SizeOfImage, 8);
  field("code bytes", a.CodeSize, b.CodeSize, 8);
  field("TimeDateStamp", ha.TimeDateStamp, hb.TimeDateStamp, 8);
  if (a.File.Bytes().size() != b.File.Bytes().size()) {
    out.push_back(fmt::format("file size: {} / {} bytes", a.File.Bytes().size(), b.File.Bytes().size()));
  }
  // The image contract's file properties: a rule one image keeps and the
  // other breaks, and sections or directories that differ even where both
  // keep the rule. (Run-in-place evidence only restates the sizes above.)
  const std::vector<image_check::Property> pa = image_check::CheckFile(a.File), pb = image_check::CheckFile(b.File);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const image_check::Property &x = pa[i], &y = pb[i];
    const char *name = image_check::PropertyName(x.Id);
    if (x.Passed != y.Passed) {
      out.push_back(fmt::format("{}: {} / {}: {}", name, x.Passed ? "PASS" : "FAIL",
                                y.Passed ? "PASS" : "FAIL", Joined(x.Passed ? y : x)));
    } else if ((x.Id == image_check::PropertyId::kSections ||
                x.Id == image_check::PropertyId::kDirectories) &&
               x.Evidence != y.Evidence) {
      out.push_back(fmt::format("{}: {} / {}", name, Joined(x), Joined(y)));
    }
  }
  return out;
}

bool DiffImages(std::ostream &os, ImageRunner &a, ImageRunner &b, const DiffOptions &options) {
  const bool table = options.Output == Format::kTable;
  const std::vector<std::string> headers = HeaderDifferences(a.Image(), b.Image());
  if (table) {
    if (headers.empty()) {
      fmt::print(os, "Headers and layout: the same.\n");
    } else {
      fmt::print(os, "Headers and layout differ:\n");
      for (const std::string &line : headers) fmt::print(os, "  {}\n", line);
    }
  } else {
    os << json{{"headers", headers}}.dump() << "\n";
  }

  std::vector<MachineConfig> machines = DecisionMachines(options.Bases);
  const std::size_t decision_count = machines.size();
  for (const MachineConfig &m : CornerBaseMachines(options.Bases)) machines.push_back(m);

  std::vector<Group> groups;
  std::map<std::string, std::size_t> group_index;
  std::vector<std::size_t> group_of(machines.size());
  std::vector<std::string> corner_of(machines.size());
  for (std::size_t i = 0; i < machines.size(); ++i) {
    std::string name;
    if (i < decision_count) {
      name = DecisionGroup(machines[i]);
    } else {
      const auto [block, corner] = CornerOf(machines[i], options.Bases);
      name = "corner bases of " + block;
      corner_of[i] = corner;
    }
    auto [it, added] = group_index.emplace(name, groups.size());
    if (added) {
      groups.emplace_back();
      groups.back().Name = name;
    }
    group_of[i] = it->second;
    ++groups[it->second].Total;
  }

  std::size_t compared = 0, differing = 0;
  std::vector<Ran> ran_a, ran_b;
  // Slices grow from one dispatch: an image that differs everywhere, or
  // loops to the instruction limit on every machine, is reported after its
  // first dispatch, not after a whole slice.
  std::size_t slice = 1;
  for (std::size_t first = 0; first < machines.size(); first += slice, slice = std::min(kSlice, slice * 2)) {
    const std::size_t last = std::min(machines.size(), first + slice);
    std::thread other([&] { RunSlice(b, machines, first, last, &ran_b); });
    RunSlice(a, machines, first, last, &ran_a);
    other.join();
    bool stop = false;
    for (std::size_t i = first; i < last && !stop; ++i) {
      ++compared;
      const Ran &ra = ran_a[i - first], &rb = ran_b[i - first];
      if (Same(ra, rb)) continue;
      Group &group = groups[group_of[i]];
      ++group.Differing;
      if (!corner_of[i].empty() &&
          std::find(group.Corners.begin(), group.Corners.end(), corner_of[i]) == group.Corners.end()) {
        group.Corners.push_back(corner_of[i]);
      }
      if (++differing <= options.MaxReports) {
        if (table) {
          ReportTable(os, machines[i], ra, rb);
        } else {
          os << ReportJson(machines[i], ra, rb).dump() << "\n";
        }
      }
      stop = options.First;
    }
    if (options.Progress) {
      std::fprintf(stderr, "\rs3wake diff: %zu of %zu dispatches compared, %zu differ", compared,
                   machines.size(), differing);
      std::fflush(stderr);
    }
    if (stop) break;
  }
  if (options.Progress) std::fprintf(stderr, "\r\033[K");

  const bool stopped = options.First && differing > 0;
  if (!table) {
    json summary = json::array();
    for (const Group &g : groups) {
      if (g.Differing > 0) {
        summary.push_back({{"inputs", g.Name}, {"corners", g.Corners}, {"differing", g.Differing}, {"of", g.Total}});
      }
    }
    os << json{{"compared", compared},
               {"differing", differing},
               {"stopped_at_first", stopped},
               {"groups", summary},
               {"behaviour_agrees", differing == 0},
               {"headers_agree", headers.empty()}}
              .dump()
       << "\n";
    return differing == 0 && headers.empty();
  }
  if (differing == 0) {
    fmt::print(os, "Behaviour: the images agree on all {} dispatches compared.\n", compared);
  } else if (stopped) {
    fmt::print(os, "Behaviour: the images differ; stopped at the first difference, dispatch {} of {}.\n",
               compared, machines.size());
  } else {
    fmt::print(os, "Behaviour: the images differ on {} of {} dispatches compared{}.\n", differing,
               compared,
               differing > options.MaxReports ? fmt::format(" (first {} shown)", options.MaxReports) : "");
    fmt::print(os, "Differing inputs:\n");
    for (const Group &g : groups) {
      if (g.Differing == 0) continue;
      std::string corners;
      for (const std::string &c : g.Corners) corners += (corners.empty() ? "" : " ") + c;
      fmt::print(os, "  {}{}: {}\n", g.Name, corners.empty() ? "" : " (" + corners + ")",
                 g.Differing == g.Total ? fmt::format("all {} cases", g.Total)
                                        : fmt::format("{} of {} cases", g.Differing, g.Total));
    }
  }
  return differing == 0 && headers.empty();
}

}  // namespace s3wake::sim
