// What the image contract's checks find, as data: each finding is one kind
// of fact with its own typed payload (an address, a count, a machine, a
// breach), one struct per kind below. The checks return only these; the
// words and the JSON for each kind are the printers'
// (report_printer/check_words.h), for the report and for the one-line
// refusals of `ffs` and `insert`, so a fact a printer asks for that the
// kind does not carry fails to compile.
#ifndef IMAGE_CHECK_FINDINGS_H_
#define IMAGE_CHECK_FINDINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "chipset_model/breach.h"
#include "chipset_model/chipset_model.h"
#include "chipset_model/io_access.h"
#include "chipset_model/module_backend.h"
#include "sweep/agreement.h"

namespace s3wake::image_check {

enum class PropertyId : std::uint8_t;  // image_check.h

enum class FindingId : std::uint8_t {
  // PE header
  kHeaderHolds,
  kNotIa32,
  kPe32Plus,
  kNotBootServiceDriver,
  kNotExecutable,
  kBaseOffSectionAlignment,
  kRelocationsNotStripped,  // not marked relocation-free, and a relocation directory there
  // Not marked relocation-free and no relocation directory, but the code is
  // not shown to run the same elsewhere: the other-load-addresses property
  // does not hold.
  kRelocatableNotPositionIndependent,
  kDynamicBase,
  // sections
  kSectionCount,
  kSectionNotCode,
  kSectionWritable,
  kSectionHoldsData,
  kDataSizes,
  kNoCodeSection,
  kSections,
  // directories
  kDirectoryPresent,
  kDirectoryAPeiCoreIgnores,
  kNoDirectory,
  kDirectoriesAllowed,
  // entry point
  kEntryInCode,
  kEntryNotInCode,
  kMapUnreadable,
  kMapNamesNothing,
  kEntryNamed,
  kEntryNotNamed,
  kEntryStdcall,
  kEntryMisnamed,
  // run-in-place layout
  kLayoutHolds,
  kAlignmentsDiffer,
  kSectionMoved,
  kSectionZeroFilled,
  kImageLongerThanFile,
  kSizeOfImageOffAlignment,  // a loader rounds it up; the contract does not
  kSectionOffAlignment,      // a loader maps it there; in place it cannot sit at its RVA
  // the module inside a firmware image, where it sits
  kBasedWhereItSits,
  kNotBasedWhereItSits,
  kSeatUnknown,  // its volume's address is not known from the volume's images
  // behaviour, and the proof behind it and the PEIM contract
  kBehaviourProved,
  kContractProved,
  kProofDisproved,
  kProofUndecided,
  kBehaviourHolds,
  kDiffersFromDataSheet,
  kStoppedEarly,
  // other load addresses
  kSameAtLoadAddress,
  kDiffersAtLoadAddress,
  kCannotRunAt,
  kNoOtherLoadAddress,
  kNoneReturnedAtBase,
  // PEIM contract
  kContractKept,
  kContractBroken,
  // stack bound
  kStackWithinBound,
  kStackOverBound,
  kNoneReturned,
  // a property not run
  kHeadersDoNotHold,  // the property is the one the reader's refusal fails
  kCannotRun,
  // the reader's refusal of a header that lies
  kMalformed,
};

// "not_ia32", for JSON; "?" for a number that is no enumerator.
const char *FindingToken(FindingId id);

// The payloads. Each kind's struct names its FindingId; kinds that state
// the same facts share a base: the printers encode the base and word each
// kind.
// A kind that states facts of the file alone has Tie(), every fact it
// holds, for `diff` to compare (SameFileFacts).
namespace finding {

// The section flags a finding names, in this order.
enum class SectionFlag : std::uint8_t { kCode, kInitializedData, kUninitializedData, kRead, kWrite, kExecute, kDiscardable };

// A section as a finding names it.
struct SectionSeen {
  std::string Name;  // printable
  std::vector<SectionFlag> Flags;
  std::uint64_t Bytes = 0;  // in memory
  std::uint32_t Rva = 0;
  auto Tie() const { return std::tie(Name, Flags, Bytes, Rva); }
  friend bool operator==(const SectionSeen &a, const SectionSeen &b) { return a.Tie() == b.Tie(); }
};

struct DirectorySeen {
  std::string Name;  // "IMPORT", "BASE_RELOCATION", ...
  std::uint32_t Rva = 0;
  std::uint32_t Bytes = 0;
  auto Tie() const { return std::tie(Name, Rva, Bytes); }
  friend bool operator==(const DirectorySeen &a, const DirectorySeen &b) { return a.Tie() == b.Tie(); }
};

// Who named the entry: a linker map (by its path) or the file's own symbol
// table.
struct EntryName {
  std::string Symbol;  // printable
  std::optional<std::string> MapPath;  // empty: the symbol table
  auto Tie() const { return std::tie(Symbol, MapPath); }
};

// Where two dispatches part, with both dispatches: the first is the image's
// (here), the second what it is held to (the data sheet, the base).
struct Parting {
  sweep::Disagreement Where;
  sweep::Dispatched First, Second;
};

// The breach that first marred a dispatch, and where it happened when the
// dispatch stopped there.
struct BreachAt {
  Breach First;
  std::optional<FaultSite> Site;
};

struct HeaderHolds {
  static constexpr FindingId kId = FindingId::kHeaderHolds;
  std::uint16_t CoffMachine = 0, Magic = 0, Subsystem = 0, Characteristics = 0;
  std::uint64_t ImageBase = 0;
  bool RelocationsStripped = false;
  auto Tie() const { return std::tie(CoffMachine, Magic, Subsystem, Characteristics, ImageBase, RelocationsStripped); }
};
struct NotIa32 {
  static constexpr FindingId kId = FindingId::kNotIa32;
  std::uint16_t CoffMachine = 0;
  auto Tie() const { return std::tie(CoffMachine); }
};
struct Pe32Plus {
  static constexpr FindingId kId = FindingId::kPe32Plus;
  std::uint16_t Magic = 0;
  auto Tie() const { return std::tie(Magic); }
};
struct NotBootServiceDriver {
  static constexpr FindingId kId = FindingId::kNotBootServiceDriver;
  std::uint16_t Subsystem = 0;
  auto Tie() const { return std::tie(Subsystem); }
};
// The COFF characteristics a rule reads.
struct CharacteristicsSeen {
  std::uint16_t Characteristics = 0;
  auto Tie() const { return std::tie(Characteristics); }
};
struct NotExecutable : CharacteristicsSeen {
  static constexpr FindingId kId = FindingId::kNotExecutable;
};
struct RelocationsNotStripped : CharacteristicsSeen {
  static constexpr FindingId kId = FindingId::kRelocationsNotStripped;
};
struct BaseOffSectionAlignment {
  static constexpr FindingId kId = FindingId::kBaseOffSectionAlignment;
  std::uint64_t ImageBase = 0;
  std::uint32_t SectionAlignment = 0;
  auto Tie() const { return std::tie(ImageBase, SectionAlignment); }
};
struct RelocatableNotPositionIndependent {
  static constexpr FindingId kId = FindingId::kRelocatableNotPositionIndependent;
  std::uint16_t Characteristics = 0;
  PropertyId Unshown{};  // the property that would show it: other load addresses
  auto Tie() const { return std::tie(Characteristics, Unshown); }
};
struct DynamicBase {
  static constexpr FindingId kId = FindingId::kDynamicBase;
  std::uint16_t DllCharacteristics = 0;
  auto Tie() const { return std::tie(DllCharacteristics); }
};

struct SectionCount {
  static constexpr FindingId kId = FindingId::kSectionCount;
  std::uint64_t Count = 0;
  auto Tie() const { return std::tie(Count); }
};
struct SectionNotCode {
  static constexpr FindingId kId = FindingId::kSectionNotCode;
  std::string Section;
  std::vector<SectionFlag> Flags;
  auto Tie() const { return std::tie(Section, Flags); }
};
// A section a rule names alone.
struct SectionNamed {
  std::string Section;
  auto Tie() const { return std::tie(Section); }
};
struct SectionWritable : SectionNamed {
  static constexpr FindingId kId = FindingId::kSectionWritable;
};
struct SectionHoldsData : SectionNamed {
  static constexpr FindingId kId = FindingId::kSectionHoldsData;
};
struct DataSizes {
  static constexpr FindingId kId = FindingId::kDataSizes;
  std::uint32_t InitializedBytes = 0, UninitializedBytes = 0;
  auto Tie() const { return std::tie(InitializedBytes, UninitializedBytes); }
};
// A kind that states nothing beyond itself.
struct Bare {
  auto Tie() const { return std::tie(); }
};
struct NoCodeSection : Bare {
  static constexpr FindingId kId = FindingId::kNoCodeSection;
};
struct Sections {
  static constexpr FindingId kId = FindingId::kSections;
  std::vector<SectionSeen> Seen;
  auto Tie() const { return std::tie(Seen); }
};

struct DirectoryPresent : DirectorySeen {
  static constexpr FindingId kId = FindingId::kDirectoryPresent;
};
struct DirectoryAPeiCoreIgnores : DirectorySeen {
  static constexpr FindingId kId = FindingId::kDirectoryAPeiCoreIgnores;
};
struct NoDirectory {
  static constexpr FindingId kId = FindingId::kNoDirectory;
  std::uint64_t Entries = 0;  // all empty
  auto Tie() const { return std::tie(Entries); }
};
struct DirectoriesAllowed {
  static constexpr FindingId kId = FindingId::kDirectoriesAllowed;
  std::vector<DirectorySeen> Present;
  auto Tie() const { return std::tie(Present); }
};

struct EntryInCode {
  static constexpr FindingId kId = FindingId::kEntryInCode;
  std::uint64_t Address = 0;
  std::uint32_t Rva = 0;
  std::string Section;
  auto Tie() const { return std::tie(Address, Rva, Section); }
};
struct EntryNotInCode {
  static constexpr FindingId kId = FindingId::kEntryNotInCode;
  std::uint64_t Address = 0;
  std::uint32_t Rva = 0;
  auto Tie() const { return std::tie(Address, Rva); }
};
struct MapUnreadable {
  static constexpr FindingId kId = FindingId::kMapUnreadable;
  std::string MapPath;
  auto Tie() const { return std::tie(MapPath); }
};
struct MapNamesNothing {
  static constexpr FindingId kId = FindingId::kMapNamesNothing;
  std::string MapPath;
  std::uint64_t Address = 0;
  auto Tie() const { return std::tie(MapPath, Address); }
};
struct EntryNamed : EntryName {
  static constexpr FindingId kId = FindingId::kEntryNamed;
};
struct EntryNotNamed : Bare {
  static constexpr FindingId kId = FindingId::kEntryNotNamed;
};
struct EntryStdcall : EntryName {
  static constexpr FindingId kId = FindingId::kEntryStdcall;
};
struct EntryMisnamed {
  static constexpr FindingId kId = FindingId::kEntryMisnamed;
  EntryName Named;
  std::string ExpectedSymbol;
  auto Tie() const { return std::tie(Named.Symbol, Named.MapPath, ExpectedSymbol); }
};

struct LayoutHolds {
  static constexpr FindingId kId = FindingId::kLayoutHolds;
  std::uint32_t FileAlignment = 0, SizeOfImage = 0;
  std::uint64_t FileBytes = 0;
  auto Tie() const { return std::tie(FileAlignment, SizeOfImage, FileBytes); }
};
struct AlignmentsDiffer {
  static constexpr FindingId kId = FindingId::kAlignmentsDiffer;
  std::uint32_t SectionAlignment = 0, FileAlignment = 0;
  auto Tie() const { return std::tie(SectionAlignment, FileAlignment); }
};
struct SectionMoved {
  static constexpr FindingId kId = FindingId::kSectionMoved;
  std::string Section;
  std::uint32_t FileOffset = 0, Rva = 0;
  auto Tie() const { return std::tie(Section, FileOffset, Rva); }
};
struct SectionZeroFilled {
  static constexpr FindingId kId = FindingId::kSectionZeroFilled;
  std::string Section;
  std::uint32_t FileBytes = 0;
  std::uint64_t MemoryBytes = 0;
  auto Tie() const { return std::tie(Section, FileBytes, MemoryBytes); }
};
struct ImageLongerThanFile {
  static constexpr FindingId kId = FindingId::kImageLongerThanFile;
  std::uint32_t SizeOfImage = 0;
  std::uint64_t FileBytes = 0;
  auto Tie() const { return std::tie(SizeOfImage, FileBytes); }
};
struct SizeOfImageOffAlignment {
  static constexpr FindingId kId = FindingId::kSizeOfImageOffAlignment;
  std::uint64_t SizeOfImage = 0, SectionAlignment = 0;
  auto Tie() const { return std::tie(SizeOfImage, SectionAlignment); }
};
struct SectionOffAlignment {
  static constexpr FindingId kId = FindingId::kSectionOffAlignment;
  std::string Section;
  std::uint64_t Rva = 0, SectionAlignment = 0;
  auto Tie() const { return std::tie(Section, Rva, SectionAlignment); }
};

// The module's ImageBase and the address its PE32 data sits at.
struct Seat {
  std::uint64_t ImageBase = 0, DataAddress = 0;
  auto Tie() const { return std::tie(ImageBase, DataAddress); }
};
struct BasedWhereItSits : Seat {
  static constexpr FindingId kId = FindingId::kBasedWhereItSits;
};
struct NotBasedWhereItSits : Seat {
  static constexpr FindingId kId = FindingId::kNotBasedWhereItSits;
};
struct SeatUnknown {
  static constexpr FindingId kId = FindingId::kSeatUnknown;
  std::uint64_t ImageBase = 0;
  auto Tie() const { return std::tie(ImageBase); }
};

// The proof's paths, every one of which holds.
struct ProvedPaths {
  std::uint64_t Paths = 0;
  auto Tie() const { return std::tie(Paths); }
};
struct BehaviourProved : ProvedPaths {
  static constexpr FindingId kId = FindingId::kBehaviourProved;
};
struct ContractProved : ProvedPaths {
  static constexpr FindingId kId = FindingId::kContractProved;
};
// The counterexample, when it is this property's: what it violates, on
// which machine, and where the image parts from the data sheet when it
// does.
struct Refutation {
  std::string Violation;  // a violation token
  MachineConfig Machine;
  std::optional<Parting> Parted;
};
struct ProofDisproved {
  static constexpr FindingId kId = FindingId::kProofDisproved;
  std::string Obligation;  // an obligation token
  std::optional<Refutation> Counter;
};
// Where a proof stopped short.
struct StoppedAt {
  std::uint32_t Rva = 0;
  std::string Instruction;
};
struct ProofUndecided {
  static constexpr FindingId kId = FindingId::kProofUndecided;
  // Why the proof could not decide: its error, the obligation whose breach
  // ends a path, or (with At) the stop token. None when the solver answered
  // unknown without a reason.
  std::optional<std::string> Why;
  std::optional<StoppedAt> At;
};
struct BehaviourHolds {
  static constexpr FindingId kId = FindingId::kBehaviourHolds;
  std::uint64_t Dispatches = 0, EntryStacks = 0;
  bool Exhaustive = false;  // every sleep-type byte x board status too, not only the decisive machines
  auto Tie() const { return std::tie(Dispatches, EntryStacks, Exhaustive); }
};
struct DiffersFromDataSheet {
  static constexpr FindingId kId = FindingId::kDiffersFromDataSheet;
  std::uint64_t Differing = 0, Dispatches = 0;
  MachineConfig Machine;  // the first that differs
  Parting Parted;
};
struct StoppedEarly {
  static constexpr FindingId kId = FindingId::kStoppedEarly;
  std::uint64_t NoReturns = 0, InstructionLimit = 0;
  auto Tie() const { return std::tie(NoReturns, InstructionLimit); }
};

struct SameAtLoadAddress {
  static constexpr FindingId kId = FindingId::kSameAtLoadAddress;
  std::uint32_t LoadAddress = 0;
  std::uint64_t Dispatches = 0, ImageBase = 0;
  auto Tie() const { return std::tie(LoadAddress, Dispatches, ImageBase); }
};
struct DiffersAtLoadAddress {
  static constexpr FindingId kId = FindingId::kDiffersAtLoadAddress;
  std::uint32_t LoadAddress = 0;
  std::uint64_t Differing = 0, Dispatches = 0, ImageBase = 0;
  MachineConfig Machine;  // the first that differs
  Parting Parted;         // there, against the base
};
struct CannotRunAt {
  static constexpr FindingId kId = FindingId::kCannotRunAt;
  std::uint32_t LoadAddress = 0;
  std::string Reason;
  auto Tie() const { return std::tie(LoadAddress, Reason); }
};
struct NoOtherLoadAddress : Bare {
  static constexpr FindingId kId = FindingId::kNoOtherLoadAddress;
};
// Dispatches none of which returned.
struct NoneReturnedOf {
  std::uint64_t Dispatches = 0;
  auto Tie() const { return std::tie(Dispatches); }
};
struct NoneReturnedAtBase : NoneReturnedOf {
  static constexpr FindingId kId = FindingId::kNoneReturnedAtBase;
};

struct ContractKept {
  static constexpr FindingId kId = FindingId::kContractKept;
  std::uint64_t Dispatches = 0;
  std::vector<IoOp> Members;  // the CPU I/O members called, in their order
  auto Tie() const { return std::tie(Dispatches, Members); }
};
struct ContractBroken {
  static constexpr FindingId kId = FindingId::kContractBroken;
  std::uint64_t Breaking = 0, Dispatches = 0;
  MachineConfig Machine;  // the first that breaks it
  BreachAt Breached;
};

// The deepest stack, the bound, and the machine it was deepest on.
struct StackDepth {
  std::uint32_t StackBytes = 0, BoundBytes = 0;
  MachineConfig Machine;
};
struct StackWithinBound : StackDepth {
  static constexpr FindingId kId = FindingId::kStackWithinBound;
};
struct StackOverBound : StackDepth {
  static constexpr FindingId kId = FindingId::kStackOverBound;
};
struct NoneReturned : NoneReturnedOf {
  static constexpr FindingId kId = FindingId::kNoneReturned;
};

struct HeadersDoNotHold {
  static constexpr FindingId kId = FindingId::kHeadersDoNotHold;
  PropertyId Failing{};  // the one the reader's refusal fails
  auto Tie() const { return std::tie(Failing); }
};
struct CannotRun {
  static constexpr FindingId kId = FindingId::kCannotRun;
  std::string Reason;
  auto Tie() const { return std::tie(Reason); }
};
struct Malformed {
  static constexpr FindingId kId = FindingId::kMalformed;
  std::string Structure;
  std::uint64_t Offset = 0;
  std::string Reason;
  auto Tie() const { return std::tie(Structure, Offset, Reason); }
};

}  // namespace finding

using FindingFacts = std::variant<
    finding::HeaderHolds, finding::NotIa32, finding::Pe32Plus, finding::NotBootServiceDriver, finding::NotExecutable,
    finding::BaseOffSectionAlignment, finding::RelocationsNotStripped, finding::RelocatableNotPositionIndependent,
    finding::DynamicBase, finding::SectionCount, finding::SectionNotCode, finding::SectionWritable,
    finding::SectionHoldsData, finding::DataSizes, finding::NoCodeSection, finding::Sections,
    finding::DirectoryPresent, finding::DirectoryAPeiCoreIgnores, finding::NoDirectory, finding::DirectoriesAllowed,
    finding::EntryInCode, finding::EntryNotInCode, finding::MapUnreadable, finding::MapNamesNothing,
    finding::EntryNamed, finding::EntryNotNamed, finding::EntryStdcall, finding::EntryMisnamed,
    finding::LayoutHolds, finding::AlignmentsDiffer, finding::SectionMoved, finding::SectionZeroFilled,
    finding::ImageLongerThanFile, finding::SizeOfImageOffAlignment, finding::SectionOffAlignment,
    finding::BasedWhereItSits, finding::NotBasedWhereItSits, finding::SeatUnknown, finding::BehaviourProved,
    finding::ContractProved, finding::ProofDisproved, finding::ProofUndecided, finding::BehaviourHolds,
    finding::DiffersFromDataSheet, finding::StoppedEarly, finding::SameAtLoadAddress,
    finding::DiffersAtLoadAddress, finding::CannotRunAt, finding::NoOtherLoadAddress, finding::NoneReturnedAtBase,
    finding::ContractKept, finding::ContractBroken, finding::StackWithinBound, finding::StackOverBound,
    finding::NoneReturned, finding::HeadersDoNotHold, finding::CannotRun, finding::Malformed>;

struct Finding {
  // The kind comes from the payload, so the two cannot disagree.
  template <typename Kind, typename = std::enable_if_t<std::is_constructible_v<FindingFacts, Kind &&>>>
  Finding(Kind facts) : Id(Kind::kId), Facts(std::move(facts)) {}  // NOLINT: a finding of any kind

  FindingId Id;
  FindingFacts Facts;
};

// Two findings of the same kind that state the same facts of the file:
// what `diff` compares of the file rules' findings. A finding of a run (a
// machine, a breach, a disagreement) is not a fact of the file: two such
// are never the same.
bool SameFileFacts(const Finding &a, const Finding &b);

}  // namespace s3wake::image_check

#endif  // IMAGE_CHECK_FINDINGS_H_
