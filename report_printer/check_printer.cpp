// The image contract's report, and recordings: what was recorded, and how an
// image compares with a recording.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "report_printer/json_vocabulary.h"
#include "report_printer/printer.h"
#include "report_printer/words.h"

namespace s3wake::report {
namespace {

using image_check::Verdict;

const char *Tag(Verdict v) {
  switch (v) {
    case Verdict::kHolds: return "PASS";
    case Verdict::kFails: return "FAIL";
    case Verdict::kNotRun: return "----";
  }
  return "?";
}

const char *StatusWord(Verdict v) {
  switch (v) {
    case Verdict::kHolds: return "pass";
    case Verdict::kFails: return "fail";
    case Verdict::kNotRun: return "not run";
  }
  return "?";
}

std::vector<std::string> Names(const image_check::CheckReport &r, Verdict v) {
  std::vector<std::string> names;
  for (const image_check::Property &p : r.Properties) {
    if (p.Outcome == v) names.push_back(image_check::PropertyName(p.Id));
  }
  return names;
}

std::string Joined(const std::vector<std::string> &items, const char *separator) {
  std::string out;
  for (const std::string &item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

void CheckTable(std::ostream &os, const image_check::CheckReport &r) {
  for (const image_check::Property &p : r.Properties) {
    fmt::print(os, "{}  {}: {}\n", Tag(p.Outcome), image_check::PropertyName(p.Id), Joined(p.Evidence, "; "));
  }
  const std::size_t total = r.Properties.size();
  if (r.Passed()) {
    fmt::print(os, "All {} properties hold: {} keeps the image contract.\n", total, r.Path);
    return;
  }
  const std::vector<std::string> failing = Names(r, Verdict::kFails), not_run = Names(r, Verdict::kNotRun);
  if (failing.empty()) {
    fmt::print(os, "{} of {} properties not run ({}): {} is not shown to keep the image contract.\n", not_run.size(),
               total, Joined(not_run, ", "), r.Path);
    return;
  }
  fmt::print(os, "{} of {} properties fail ({}){}: {} breaks the image contract.\n", failing.size(), total,
             Joined(failing, ", "), not_run.empty() ? "" : fmt::format(", {} not run", not_run.size()), r.Path);
}

void CheckJson(std::ostream &os, const image_check::CheckReport &r) {
  for (const image_check::Property &p : r.Properties) {
    os << json{{"property", image_check::PropertyName(p.Id)},
               {"status", StatusWord(p.Outcome)},
               {"passed", p.Holds()},
               {"evidence", p.Evidence}}
              .dump()
       << "\n";
  }
  os << json{{"image", r.Path},
             {"passed", r.Passed()},
             {"failing", Names(r, Verdict::kFails)},
             {"not_run", Names(r, Verdict::kNotRun)},
             {"malformed", r.Malformed ? json(*r.Malformed) : json(nullptr)}}
            .dump()
     << "\n";
}

json ProvenanceJson(const sim::Provenance &p) {
  return {{"image", p.Image}, {"sha256", p.Sha256}, {"bytes", p.Bytes}, {"tool", p.Tool}};
}

std::string ProvenanceText(const sim::Provenance &p) {
  return fmt::format("{} (SHA-256 {}, {} bytes)", p.Image, p.Sha256, p.Bytes);
}

}  // namespace

void Print(std::ostream &os, const image_check::CheckReport &check, Style style) {
  if (style == Style::kJson) return CheckJson(os, check);
  CheckTable(os, check);
}

std::vector<std::string> FailureLines(const image_check::CheckReport &r) {
  std::vector<std::string> lines;
  for (const image_check::Property &p : r.Properties) {
    if (p.Outcome != Verdict::kFails) continue;
    lines.push_back(fmt::format("{}: {}: {}", r.Path, image_check::PropertyName(p.Id),
                                p.Evidence.empty() ? "fails" : p.Evidence.front()));
  }
  if (lines.empty() && !r.Passed()) {
    lines.push_back(fmt::format("{}: {} not run: nothing shows it keeps the image contract", r.Path,
                                Joined(Names(r, Verdict::kNotRun), ", ")));
  }
  return lines;
}

void Print(std::ostream &os, const sim::RecordReport &r, Style style) {
  if (style == Style::kJson) {
    os << json{{"recorded", r.Dispatches}, {"image", r.Image}, {"output", r.Output},
               {"recording", ProvenanceJson(r.From)}, {"kept_contract", r.Clean}}
              .dump()
       << "\n";
    return;
  }
  fmt::print(os, "Recorded {} dispatches of {} in {}.\n", r.Dispatches, r.Image, r.Output);
}

void Print(std::ostream &os, const sim::RecordingComparison &c, Style style) {
  if (style == Style::kJson) {
    for (const sim::RecordedDifference &d : c.Shown) {
      os << json{{"line", d.Line}, {"machine", MachineJson(d.Machine)}, {"difference", d.What},
                 {"recorded", d.Recorded}, {"image", d.Image}}
                .dump()
         << "\n";
    }
    os << json{{"recording", c.Path},
               {"recorded_from", ProvenanceJson(c.Recorded)},
               {"image", ProvenanceJson(c.Image)},
               {"same_image", c.Recorded.SameImage(c.Image)},
               {"compared", c.Compared},
               {"differing", c.Differing}}
              .dump()
       << "\n";
    return;
  }
  if (!c.Recorded.SameImage(c.Image)) {
    fmt::print(os, "Recorded from {} by {}; this image is {}.\n", ProvenanceText(c.Recorded), c.Recorded.Tool,
               ProvenanceText(c.Image));
  }
  for (const sim::RecordedDifference &d : c.Shown) {
    fmt::print(os, "Line {} ({}): {}: recorded {}, image {}\n", d.Line, DescribeMachine(d.Machine), d.What, d.Recorded,
               d.Image);
  }
  if (c.Same()) {
    fmt::print(os, "The image matches all {} recorded dispatches in {}.\n", c.Compared, c.Path);
  } else {
    fmt::print(os, "The image differs from {} of {} recorded dispatches in {}{}.\n", c.Differing, c.Compared, c.Path,
               c.Differing > c.MaxReports ? fmt::format(" (first {} shown)", c.MaxReports) : "");
  }
}

}  // namespace s3wake::report
