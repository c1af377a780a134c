// What the image contract's checks find, as data: each finding is one kind
// of fact with its named values (an address, a count, a machine, a breach).
// The checks return only these; the words for each kind are the printers'
// (report_printer/check_words.h), for the report and for the one-line
// refusals of `ffs` and `insert`.
#ifndef IMAGE_CHECK_FINDINGS_H_
#define IMAGE_CHECK_FINDINGS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/value.h"

namespace s3wake::image_check {

enum class FindingId : std::uint8_t {
  // PE header
  kHeaderHolds,             // coff_machine, magic, subsystem, characteristics, image_base, relocations_stripped
  kNotIa32,                 // coff_machine
  kPe32Plus,                // magic
  kNotBootServiceDriver,    // subsystem
  kNotExecutable,           // characteristics
  kBaseOffSectionAlignment,  // image_base, section_alignment
  kRelocationsNotStripped,  // characteristics: not marked relocation-free, and a relocation directory there
  // Not marked relocation-free and no relocation directory, but the code is
  // not shown to run the same elsewhere: `property` (other load addresses)
  // does not hold.
  kRelocatableNotPositionIndependent,  // characteristics, property
  kDynamicBase,             // dll_characteristics
  // sections
  kSectionCount,            // count
  kSectionNotCode,          // section, flags
  kSectionWritable,         // section
  kSectionHoldsData,        // section
  kDataSizes,               // initialized_bytes, uninitialized_bytes
  kNoCodeSection,
  kSections,                // pe_sections: [{section, flags, bytes, rva}]
  // directories
  kDirectoryPresent,        // directory, rva, bytes
  kDirectoryAPeiCoreIgnores,  // directory, rva, bytes
  kNoDirectory,             // count: the entries, all empty
  kDirectoriesAllowed,      // directories: [{directory, rva, bytes}]
  // entry point
  kEntryInCode,             // address, rva, section
  kEntryNotInCode,          // address, rva
  kMapUnreadable,           // path
  kMapNamesNothing,         // path, address
  kEntryNamed,              // symbol, named_by, path
  kEntryNotNamed,
  kEntryStdcall,            // symbol, named_by, path
  kEntryMisnamed,           // symbol, named_by, path, expected_symbol
  // run-in-place layout
  kLayoutHolds,             // file_alignment, size_of_image, file_bytes
  kAlignmentsDiffer,        // section_alignment, file_alignment
  kSectionMoved,            // section, file_offset, rva
  kSectionZeroFilled,       // section, file_bytes, memory_bytes
  kImageLongerThanFile,     // size_of_image, file_bytes
  kSizeOfImageOffAlignment,  // size_of_image, section_alignment: a loader rounds it up; the contract does not
  kSectionOffAlignment,     // section, rva, section_alignment: a loader maps it there; in place it cannot sit at its RVA
  // the module inside a firmware image, where it sits
  kBasedWhereItSits,        // image_base, address: its PE32 data's
  kNotBasedWhereItSits,     // image_base, address
  kSeatUnknown,             // image_base: its volume's address is not known from the volume's images
  // behaviour, and the proof behind it and the PEIM contract
  kBehaviourProved,         // path_count
  kContractProved,          // path_count
  kProofDisproved,          // obligation; violation, machine, disagreement when the counterexample is this property's
  kProofUndecided,          // why, rva, instruction
  kBehaviourHolds,          // dispatch_count, entry_stack_count, machine_set
  kDiffersFromDataSheet,    // differing, dispatch_count, machine, disagreement
  kStoppedEarly,            // no_return_count, instruction_limit
  // other load addresses
  kSameAtLoadAddress,       // load_address, dispatch_count, image_base
  kDiffersAtLoadAddress,    // load_address, differing, dispatch_count, image_base, machine, disagreement
  kCannotRunAt,             // load_address, reason
  kNoOtherLoadAddress,
  kNoneReturnedAtBase,      // dispatch_count
  // PEIM contract
  kContractKept,            // dispatch_count, members
  kContractBroken,          // breaking, dispatch_count, machine, first_breach
  // stack bound
  kStackWithinBound,        // stack_bytes, bound_bytes, machine
  kStackOverBound,          // stack_bytes, bound_bytes, machine
  kNoneReturned,            // dispatch_count
  // a property not run
  kHeadersDoNotHold,        // property: the one the reader's refusal fails
  kCannotRun,               // reason
  // the reader's refusal of a header that lies
  kMalformed,               // structure, offset, reason
};

struct Finding {
  FindingId Id;
  Fields Values;
};

// "not_ia32", for JSON.
const char *FindingToken(FindingId id);

}  // namespace s3wake::image_check

#endif  // IMAGE_CHECK_FINDINGS_H_
