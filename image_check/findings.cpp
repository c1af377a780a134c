#include "image_check/findings.h"

#include <type_traits>

namespace s3wake::image_check {
const char *FindingToken(FindingId id) {
  switch (id) {
    case FindingId::kHeaderHolds: return "header_holds";
    case FindingId::kNotIa32: return "not_ia32";
    case FindingId::kPe32Plus: return "pe32_plus";
    case FindingId::kNotBootServiceDriver: return "not_boot_service_driver";
    case FindingId::kNotExecutable: return "not_executable";
    case FindingId::kBaseOffSectionAlignment: return "base_off_section_alignment";
    case FindingId::kRelocationsNotStripped: return "relocations_not_stripped";
    case FindingId::kRelocatableNotPositionIndependent: return "relocatable_not_position_independent";
    case FindingId::kDynamicBase: return "dynamic_base";
    case FindingId::kSectionCount: return "section_count";
    case FindingId::kSectionNotCode: return "section_not_code";
    case FindingId::kSectionWritable: return "section_writable";
    case FindingId::kSectionHoldsData: return "section_holds_data";
    case FindingId::kDataSizes: return "data_sizes";
    case FindingId::kNoCodeSection: return "no_code_section";
    case FindingId::kSections: return "sections";
    case FindingId::kDirectoryPresent: return "directory_present";
    case FindingId::kDirectoryAPeiCoreIgnores: return "directory_a_pei_core_ignores";
    case FindingId::kNoDirectory: return "no_directory";
    case FindingId::kDirectoriesAllowed: return "directories_allowed";
    case FindingId::kEntryInCode: return "entry_in_code";
    case FindingId::kEntryNotInCode: return "entry_not_in_code";
    case FindingId::kMapUnreadable: return "map_unreadable";
    case FindingId::kMapNamesNothing: return "map_names_nothing";
    case FindingId::kEntryNamed: return "entry_named";
    case FindingId::kEntryNotNamed: return "entry_not_named";
    case FindingId::kEntryStdcall: return "entry_stdcall";
    case FindingId::kEntryMisnamed: return "entry_misnamed";
    case FindingId::kLayoutHolds: return "layout_holds";
    case FindingId::kAlignmentsDiffer: return "alignments_differ";
    case FindingId::kSectionMoved: return "section_moved";
    case FindingId::kSectionZeroFilled: return "section_zero_filled";
    case FindingId::kImageLongerThanFile: return "image_longer_than_file";
    case FindingId::kSizeOfImageOffAlignment: return "size_of_image_off_alignment";
    case FindingId::kSectionOffAlignment: return "section_off_alignment";
    case FindingId::kBasedWhereItSits: return "based_where_it_sits";
    case FindingId::kNotBasedWhereItSits: return "not_based_where_it_sits";
    case FindingId::kSeatUnknown: return "seat_unknown";
    case FindingId::kBehaviourProved: return "behaviour_proved";
    case FindingId::kContractProved: return "contract_proved";
    case FindingId::kProofDisproved: return "proof_disproved";
    case FindingId::kProofUndecided: return "proof_undecided";
    case FindingId::kBehaviourHolds: return "behaviour_holds";
    case FindingId::kDiffersFromDataSheet: return "differs_from_data_sheet";
    case FindingId::kStoppedEarly: return "stopped_early";
    case FindingId::kSameAtLoadAddress: return "same_at_load_address";
    case FindingId::kDiffersAtLoadAddress: return "differs_at_load_address";
    case FindingId::kCannotRunAt: return "cannot_run_at";
    case FindingId::kNoOtherLoadAddress: return "no_other_load_address";
    case FindingId::kNoneReturnedAtBase: return "none_returned_at_base";
    case FindingId::kContractKept: return "contract_kept";
    case FindingId::kContractBroken: return "contract_broken";
    case FindingId::kStackWithinBound: return "stack_within_bound";
    case FindingId::kStackOverBound: return "stack_over_bound";
    case FindingId::kNoneReturned: return "none_returned";
    case FindingId::kHeadersDoNotHold: return "headers_do_not_hold";
    case FindingId::kCannotRun: return "cannot_run";
    case FindingId::kMalformed: return "malformed";
  }
  return "?";
}

namespace {

template <typename Kind, typename = void>
struct HasTie : std::false_type {};
template <typename Kind>
struct HasTie<Kind, std::void_t<decltype(std::declval<const Kind &>().Tie())>> : std::true_type {};

}  // namespace

bool SameFileFacts(const Finding &a, const Finding &b) {
  if (a.Facts.index() != b.Facts.index()) return false;
  return std::visit(
      [&](const auto &x) {
        using Kind = std::decay_t<decltype(x)>;
        if constexpr (HasTie<Kind>::value) {
          return x.Tie() == std::get<Kind>(b.Facts).Tie();
        } else {
          return false;
        }
      },
      a.Facts);
}

}  // namespace s3wake::image_check
