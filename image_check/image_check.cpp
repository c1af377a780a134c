#include "image_check/image_check.h"

#include <algorithm>

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>

#include "image_check/behaviour.h"
#include "image_check/file_rules.h"
#include "image_check/linker_map.h"
#include "firmware_volume/guid.h"
#include "firmware_volume/volume_tree.h"
#include "pe/pe_file.h"
#include "support/files.h"
#include "support/malformed_input.h"
#include "wake_filter/module_identity.h"

namespace s3wake::image_check {
namespace {

// The report of a file whose headers lie: the reader's finding fails the
// property it belongs to; nothing else can be judged.
CheckReport MalformedReport(const std::string &path, const pe::MalformedPe &finding) {
  PropertyId failing = PropertyId::kPeHeader;
  switch (finding.Part()) {
    case pe::ImagePart::kPeHeader: failing = PropertyId::kPeHeader; break;
    case pe::ImagePart::kSections: failing = PropertyId::kSections; break;
    case pe::ImagePart::kDirectories: failing = PropertyId::kDirectories; break;
    case pe::ImagePart::kEntryPoint: failing = PropertyId::kEntryPoint; break;
    case pe::ImagePart::kLayout: failing = PropertyId::kRunInPlace; break;
  }
  CheckReport report;
  report.Path = path;
  report.Malformed = finding;
  for (const Named<PropertyId> &property : kProperties) {
    const PropertyId id = property.Id;
    if (id == failing) {
      report.Properties.push_back({id, Verdict::kFails,
                                   {finding::Malformed{finding.Structure(), finding.Offset(), finding.Reason()}}});
    } else {
      report.Properties.push_back(
          {id, Verdict::kNotRun, {finding::HeadersDoNotHold{failing}}});
    }
  }
  return report;
}

// The module not marked relocation-free: its header holds only when its code
// is shown to run the same at other load addresses.
void HoldToPositionIndependence(const pe::PeFile &file, Property *header, const Property &other_loads) {
  const std::uint16_t characteristics = file.Header().Characteristics;
  if (!header->Holds() || (characteristics & llvm::COFF::IMAGE_FILE_RELOCS_STRIPPED) || other_loads.Holds()) return;
  // Failing elsewhere breaks it; not run there, nothing shows it holds.
  header->Outcome = other_loads.Outcome;
  header->Findings = {finding::RelocatableNotPositionIndependent{characteristics, PropertyId::kOtherLoadAddresses}};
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
  // A failure outweighs anything not run: one kFails beside three kNotRun gives kFails. A report
  // with no properties counts as not run, so that an empty list never passes.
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

// A braced list is evaluated from left to right, so the verdicts come out in PropertyId order. The
// run-in-place check takes no rules because it is the same for the module and for any other PEIM.
std::vector<Property> CheckFile(const pe::PeFile &file, const Options &options, Rules rules) {
  return {CheckHeader(file, rules), CheckSections(file, rules), CheckDirectories(file, rules),
          CheckEntry(file, options, rules), CheckRunInPlace(file)};
}

char IntakeRefused::ID = 0;

void IntakeRefused::log(llvm::raw_ostream &os) const {
  os << fmt::format("IntakeRefusal{{image '{}', rules {}, property {}}}", refusal_.ImageName,
                    static_cast<int>(refusal_.HeldTo), PropertyToken(refusal_.Failed.Id));
}

llvm::Error CheckIntake(const pe::PeFile &file, Rules rules) {
  std::vector<Property> properties = CheckFile(file, {}, rules);
  const bool all_hold =
      std::all_of(properties.begin(), properties.end(), [](const Property &p) { return p.Holds(); });
  // Only an image that a PEI core would take is run elsewhere: a file rule
  // it breaks is the refusal.
  if (rules == Rules::kModule && all_hold && !(file.Header().Characteristics & llvm::COFF::IMAGE_FILE_RELOCS_STRIPPED)) {
    HoldToPositionIndependence(file, &properties.front(), RunAtOtherLoadAddresses(file, {}));
  }
  for (Property &p : properties) {
    if (!p.Holds()) return llvm::make_error<IntakeRefused>(IntakeRefusal{file.Name(), rules, std::move(p)});
  }
  return llvm::Error::success();
}

namespace {

// The image's ImageBase against where its data sits in the firmware: a
// finding of the run-in-place layout.
void HoldToItsSeat(const pe::PeFile &file, const SeatInFirmware &seat, Property *layout) {
  const std::uint64_t base = file.Header().ImageBase;
  if (!seat.DataAddress) {
    layout->Outcome = Verdict::kFails;
    layout->Findings.insert(layout->Findings.begin(), finding::SeatUnknown{base});
  } else if (*seat.DataAddress != base) {
    layout->Outcome = Verdict::kFails;
    layout->Findings.insert(layout->Findings.begin(), finding::NotBasedWhereItSits{{base, *seat.DataAddress}});
  } else {
    layout->Findings.push_back(finding::BasedWhereItSits{{base, *seat.DataAddress}});
  }
}

CheckReport CheckLoaded(pe::PeFile file, const std::string &path, std::optional<SeatInFirmware> seat,
                        const Options &options) {
  CheckReport report;
  report.Path = path;
  report.Seat = std::move(seat);
  report.Properties = CheckFile(file, options, Rules::kModule);
  if (report.Seat) {
    for (Property &p : report.Properties) {
      if (p.Id == PropertyId::kRunInPlace) HoldToItsSeat(file, *report.Seat, &p);
    }
  }
  const pe::PeFile kept = file;
  for (Property &p : RunImage(std::move(file), options)) report.Properties.push_back(std::move(p));
  HoldToPositionIndependence(kept, &report.Properties.front(), report.Get(PropertyId::kOtherLoadAddresses));
  return report;
}

llvm::Expected<CheckReport> CheckModuleInFirmware(std::vector<std::uint8_t> bytes, const std::string &path,
                                                  const Options &options) {
  auto found = fv::FindSeatedImage(std::move(bytes), module::kFileGuid, path);
  if (!found) return found.takeError();
  SeatInFirmware seat;
  if (found->Volume) seat.Volume = fv::FormatGuid(*found->Volume);
  seat.VolumeAddress = found->VolumeAddress;
  seat.FileOffset = found->FileOffset;
  seat.DataAddress = found->DataAddress;
  const std::string name = fmt::format("{}: the PE32 of file {}", path, fv::FormatGuid(module::kFileGuid));
  llvm::Expected<pe::PeFile> file = pe::ParsePeFile(found->Pe32Data, name);
  if (!file) {
    std::optional<CheckReport> malformed;
    llvm::Error unreadable = llvm::handleErrors(
        file.takeError(), [&](const pe::MalformedPe &finding) { malformed = MalformedReport(path, finding); });
    if (unreadable) return std::move(unreadable);
    malformed->Seat = seat;
    return std::move(*malformed);
  }
  return CheckLoaded(std::move(*file), path, seat, options);
}

}  // namespace

llvm::Expected<CheckReport> CheckImage(const std::string &path, const Options &options) {
  // A map that is not there or cannot be read is bad input, as any file a
  // verb is given, not a property the image fails.
  if (!options.MapPath.empty()) {
    auto map = files::ReadText(options.MapPath, kMaxMapBytes);
    if (!map) return map.takeError();
  }
  {
    auto bytes = files::ReadInput(path, pe::kMaxFileBytes);
    if (!bytes) return bytes.takeError();
    if (fv::LooksLikeAVolume(*bytes)) return CheckModuleInFirmware(std::move(*bytes), path, options);
  }
  llvm::Expected<pe::PeFile> file = pe::LoadPeFile(path);
  if (!file) {
    std::optional<CheckReport> malformed;
    llvm::Error unreadable = llvm::handleErrors(
        file.takeError(), [&](const pe::MalformedPe &finding) { malformed = MalformedReport(path, finding); });
    if (unreadable) return std::move(unreadable);
    return std::move(*malformed);
  }
  return CheckLoaded(std::move(*file), path, std::nullopt, options);
}

}  // namespace s3wake::image_check
