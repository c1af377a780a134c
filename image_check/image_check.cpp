#include "image_check/image_check.h"

#include <algorithm>

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>

#include "image_check/behaviour.h"
#include "image_check/file_rules.h"
#include "image_check/linker_map.h"
#include "support/files.h"
#include "support/malformed_input.h"

namespace s3wake::image_check {
namespace {

// The report of a file whose headers lie: the reader's finding fails the
// property it belongs to; nothing else can be judged.
CheckReport MalformedReport(const std::string &path, const MalformedInput &finding) {
  PropertyId failing = PropertyId::kPeHeader;
  switch (finding.Area()) {
    case InputArea::kPeHeader: failing = PropertyId::kPeHeader; break;
    case InputArea::kSections: failing = PropertyId::kSections; break;
    case InputArea::kDirectories: failing = PropertyId::kDirectories; break;
    case InputArea::kEntryPoint: failing = PropertyId::kEntryPoint; break;
    case InputArea::kLayout: failing = PropertyId::kRunInPlace; break;
    case InputArea::kNone: break;
  }
  CheckReport report;
  report.Path = path;
  report.Malformed = finding;
  for (const Named<PropertyId> &property : kProperties) {
    const PropertyId id = property.Id;
    if (id == failing) {
      report.Properties.push_back({id, Verdict::kFails,
                                   {{FindingId::kMalformed,
                                     {{"structure", Value::Text(finding.Structure())},
                                      {"offset", Value::Hex(finding.Offset(), 8)},
                                      {"reason", Value::Text(finding.Reason())}}}}});
    } else {
      report.Properties.push_back(
          {id, Verdict::kNotRun, {{FindingId::kHeadersDoNotHold, {{"property", Value::Token(PropertyToken(failing))}}}}});
    }
  }
  return report;
}

}  // namespace

const char *PropertyToken(PropertyId id) { return TokenOf(kProperties, id); }

const char *VerdictToken(Verdict verdict) {
  switch (verdict) {
    case Verdict::kHolds: return "holds";
    case Verdict::kFails: return "fails";
    case Verdict::kNotRun: return "not_run";
  }
  return "?";
}

Verdict CheckReport::Overall() const {
  if (Count(Verdict::kFails) > 0) return Verdict::kFails;
  if (Count(Verdict::kNotRun) > 0 || Properties.empty()) return Verdict::kNotRun;
  return Verdict::kHolds;
}

std::size_t CheckReport::Count(Verdict verdict) const {
  return static_cast<std::size_t>(
      std::count_if(Properties.begin(), Properties.end(), [&](const Property &p) { return p.Outcome == verdict; }));
}

const Property &CheckReport::Get(PropertyId id) const {
  for (const Property &p : Properties) {
    if (p.Id == id) return p;
  }
  return Properties.front();  // every report holds every property
}

std::vector<Property> CheckFile(const pe::PeFile &file, const Options &options, Rules rules) {
  return {CheckHeader(file, rules), CheckSections(file, rules), CheckDirectories(file, rules),
          CheckEntry(file, options, rules), CheckRunInPlace(file)};
}

char IntakeRefused::ID = 0;

void IntakeRefused::log(llvm::raw_ostream &os) const {
  os << fmt::format("IntakeRefusal{{image '{}', rules {}, property {}}}", refusal_.Image,
                    static_cast<int>(refusal_.HeldTo), PropertyToken(refusal_.Failed.Id));
}

llvm::Error CheckIntake(const pe::PeFile &file, Rules rules) {
  for (Property &p : CheckFile(file, {}, rules)) {
    if (!p.Holds()) return llvm::make_error<IntakeRefused>(IntakeRefusal{file.Name(), rules, std::move(p)});
  }
  return llvm::Error::success();
}

llvm::Expected<CheckReport> CheckImage(const std::string &path, const Options &options) {
  llvm::Expected<pe::PeFile> file = pe::LoadPeFile(path);
  if (!file) {
    std::optional<CheckReport> malformed;
    llvm::Error unreadable = llvm::handleErrors(
        file.takeError(), [&](const MalformedInput &finding) { malformed = MalformedReport(path, finding); });
    if (unreadable) return std::move(unreadable);
    return std::move(*malformed);
  }
  // A map that is not there or cannot be read is bad input, as any file a
  // verb is given, not a property the image fails.
  if (!options.MapPath.empty()) {
    auto map = files::ReadText(options.MapPath, kMaxMapBytes);
    if (!map) return map.takeError();
  }
  CheckReport report;
  report.Path = path;
  report.Properties = CheckFile(*file, options, Rules::kModule);
  for (Property &p : RunImage(std::move(*file), options)) report.Properties.push_back(std::move(p));
  return report;
}

}  // namespace s3wake::image_check
