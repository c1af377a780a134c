// The image contract, checked on any file: the same checks the project's own
// image tests run on the images it builds, so that a user's `check IMAGE`
// and CI cannot drift apart. Each property comes back holding, failing or
// not run, with its findings as data (findings.h); the report printer
// words them. The checks live by job: the file's rules (file_rules.h), the
// linker map (linker_map.h) and the image run under emulation
// (behaviour.h); this file puts them together.
#ifndef IMAGE_CHECK_IMAGE_CHECK_H_
#define IMAGE_CHECK_IMAGE_CHECK_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "emulator/image_runner.h"
#include "image_check/findings.h"
#include "pe/pe_file.h"
#include "support/named.h"
#include "sweep/load_address.h"
#include "sweep/sweep_runner.h"
#include "support/malformed_input.h"

namespace s3wake::image_check {

// The properties, in the order they are checked and printed.
enum class PropertyId : std::uint8_t {
  kPeHeader,         // IA-32 PE32, subsystem 11, executable; relocations stripped, or none to apply and the code position-independent
  kSections,         // one read/execute code section, no data
  kDirectories,      // no import, export, relocation, debug (or any other) directory
  kEntryPoint,       // inside the code section; named when a symbol table or map says so
  kRunInPlace,       // file layout = memory layout, nothing to zero-fill
  kBehaviour,        // every sleep-type byte x board status and the corner bases, against the model
  kOtherLoadAddresses,  // the same accesses at two other load addresses
  kPeimContract,     // services and CPU I/O members used, registers, writes only to its stack
  kStackBound,       // the deepest stack of any dispatch within the bound
};
// Each property once, in that order: its JSON token and the name a printer
// shows.
inline constexpr Named<PropertyId> kProperties[] = {
    {PropertyId::kPeHeader, "pe_header", "PE header"},
    {PropertyId::kSections, "sections", "sections"},
    {PropertyId::kDirectories, "directories", "directories"},
    {PropertyId::kEntryPoint, "entry_point", "entry point"},
    {PropertyId::kRunInPlace, "run_in_place_layout", "run-in-place layout"},
    {PropertyId::kBehaviour, "behaviour", "behaviour"},
    {PropertyId::kOtherLoadAddresses, "other_load_addresses", "other load addresses"},
    {PropertyId::kPeimContract, "peim_contract", "PEIM contract"},
    {PropertyId::kStackBound, "stack_bound", "stack bound"},
};
const char *PropertyToken(PropertyId id);  // "pe_header", "sections", ... for JSON

// A property holds, fails, or was not run: something it needs failed
// first, or there was nothing to measure. Only a property that holds
// counts as holding.
enum class Verdict : std::uint8_t { kHolds, kFails, kNotRun };
const char *VerdictToken(Verdict verdict);  // "holds", "fails", "not_run"

struct Property {
  PropertyId Id;
  Verdict Outcome = Verdict::kNotRun;
  // What was found; the first says why when it fails or was not run.
  std::vector<Finding> Findings;
  bool Holds() const { return Outcome == Verdict::kHolds; }
};

// Which rules a file is held to.
enum class Rules : std::uint8_t {
  kModule,  // the image contract: S3WakeFilterPei itself
  // Any PEIM a PEI core runs in place from an IA-32 firmware volume: IA-32
  // PE32, subsystem 11, executable, ImageBase on its section alignment; a
  // read/execute code section; no directory but base relocation and debug;
  // the entry in the file data of a code section, and not a stdcall
  // name when the file names it; the run-in-place layout. The module's own
  // rules on top of these: relocations stripped, no DYNAMIC_BASE, one
  // section of code and no data, no directory at all, the entry named
  // S3WakeFilterEntry when it is named. (Relocations stripped, or, not
  // marked so, no relocation directory and code shown to run the same at
  // other load addresses.)
  kPeim,
};

struct Options {
  // A linker map to name the entry point by; empty: only the file's own
  // COFF symbol table can name it.
  std::string MapPath;
  // The deepest stack a dispatch may use, return addresses included. The
  // module uses 56 bytes with either toolchain; the bound leaves one dword.
  std::uint32_t StackBound = 60;
  // Two load addresses other than the image's base, replaced as
  // sweep::OtherLoadAddresses replaces them when one is the image's own
  // base or overlaps it.
  std::array<std::uint32_t, 2> OtherLoadAddresses = sweep::kOtherLoadAddresses;
  // A dispatch still running after this many instructions does not return.
  std::uint64_t InstructionLimit = kDefaultInstructionLimit;
  // Threads of each sweep: the base sample's, and beside it the other
  // load addresses' (with the proof on a thread of its own).
  unsigned Workers = sweep::DefaultWorkers();
};

// Where the image sits when `check` took it out of a firmware image: the
// module's file, found by its GUID, and its PE32 data's address there.
struct SeatInFirmware {
  std::string Volume;  // the volume's name (a GUID), empty when it has none
  std::optional<std::uint64_t> VolumeAddress;  // as the volume's images give it
  std::uint64_t FileOffset = 0;                // in the volume
  std::optional<std::uint64_t> DataAddress;    // none when the volume's address is not known
};

struct CheckReport {
  std::string Path;
  // Set when Path is a firmware image and the image is the module in it.
  std::optional<SeatInFirmware> Seat;
  std::vector<Property> Properties;  // every PropertyId, in order
  // The reader's refusal when the file's headers lie: the property the
  // lying field belongs to fails with it and the rest are not run. Bad
  // input, where a broken rule is not.
  std::optional<MalformedInput> Malformed;
  // Holds when every property holds; fails when one fails; otherwise not
  // run, for nothing shows the image keeps the contract.
  Verdict Overall() const;
  bool Passed() const { return Overall() == Verdict::kHolds; }
  const Property &Get(PropertyId id) const;
  std::size_t Count(Verdict verdict) const;
};

// Checks every property of the file at `path`. An error only when the file
// cannot be read; a file whose headers lie is a Report with Malformed set,
// and an image that breaks a rule, down to one that cannot be loaded to
// run, is a Report with FAILs.
//
// A firmware image (a firmware volume's signature at its start) is not
// itself checked: the module's file is found in it by its GUID, in any
// volume, and its PE32 is checked where it sits. The run-in-place layout
// then also holds the image's ImageBase to the address of its PE32 data:
// a PEI core runs the module in place only there. An error when the
// firmware does not hold the module once.
llvm::Expected<CheckReport> CheckImage(const std::string &path, const Options &options = {});

// The file properties alone (header, sections, directories, entry point,
// run-in-place) of a file the reader took, without running it.
std::vector<Property> CheckFile(const pe::PeFile &file, const Options &options = {},
                                Rules rules = Rules::kModule);

// Why `ffs` or `insert` does not take an image, as data: the first file
// property under the rules it is held to that fails.
struct IntakeRefusal {
  std::string ImageName;
  Rules HeldTo = Rules::kModule;
  Property Failed;
};

// The refusal of an image `ffs` and `insert` do not take, typed. It is bad
// input, not a failed check: the printers word it
// (report_printer/check_words.h, report::ErrorLine).
class IntakeRefused : public llvm::ErrorInfo<IntakeRefused> {
 public:
  static char ID;
  explicit IntakeRefused(IntakeRefusal refusal) : refusal_(std::move(refusal)) {}
  // The refusal bare, for a developer: the image, the rules and the property.
  void log(llvm::raw_ostream &os) const override;
  std::error_code convertToErrorCode() const override { return llvm::inconvertibleErrorCode(); }
  const IntakeRefusal &Refusal() const { return refusal_; }

 private:
  IntakeRefusal refusal_;
};

// What `ffs` and `insert` take: every file property under `rules`. Success,
// or an IntakeRefused error naming the first that fails.
llvm::Error CheckIntake(const pe::PeFile &file, Rules rules);

}  // namespace s3wake::image_check

#endif  // IMAGE_CHECK_IMAGE_CHECK_H_
